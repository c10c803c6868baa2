/*
 * Looks up values in one published round. value decodes a Modbus point from the blocks covering
 * its words, node returns a named device's value by key, and raw gives one address's word. A
 * missing value carries the block's refusal, else the round's error, else "not read yet".
 */
#include "protocols/modbus/decode.h"
#include "sources/round.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

ModbusType ToModbusType(const DataType& type) {
  const DataTypeKind* t = dataTypeKind(type.value);
  // A type with no known kind decodes as kUint64.
  return t ? t->modbus : ModbusType::kUint64;
}

constexpr const char* kNotReadYet = "not read yet";

}  // namespace

Value RoundData::value(const Point& point) const {
  auto missing = [&](const std::string& refusal) {
    tallywick::Value v;
    v.Err = !refusal.empty() ? refusal : !lastErr.empty() ? lastErr : kNotReadYet;
    return v;
  };
  uint16_t words[4];
  const int64_t n = point.Type.words();
  // Only sizes of 1 to 4 words fit the words buffer; any other size reports as missing.
  if (n < 1 || n > 4) return missing("");
  for (int64_t i = 0; i < n; i++) {
    const int64_t address = point.Offset + i;
    const BlockData* found = nullptr;
    // Each word is found on its own, so a point may span blocks: a 2-word point at offset 9 takes
    // word 9 from a block covering 0..9 and word 10 from one starting at 10.
    for (const BlockData& b : blocks) {
      if (b.covers(point.Area, address)) {
        found = &b;
        break;
      }
    }
    if (!found) return missing("");
    // One refused word fails the whole point with the device's refusal text.
    if (!found->refused.empty()) return missing(found->refused);
    words[i] = found->words[static_cast<size_t>(address - found->offset)];
  }
  tallywick::Value v;
  v.OK = true;
  v.V = decode(ToModbusType(point.Type), std::span<const uint16_t>(words, static_cast<size_t>(n)), point.LowFirst);
  return v;
}

Value RoundData::node(const std::string& key) const {
  auto it = nodes.find(key);
  if (it != nodes.end()) return it->second;
  tallywick::Value v;
  v.Err = !lastErr.empty() ? lastErr : kNotReadYet;
  return v;
}

std::optional<uint16_t> RoundData::raw(const tallywick::Area& area, int64_t address) const {
  for (const BlockData& b : blocks) {
    // A refused block is skipped and the search goes on to later blocks.
    if (b.covers(area, address) && b.refused.empty()) return b.words[static_cast<size_t>(address - b.offset)];
  }
  return std::nullopt;
}

}  // namespace tallywick
