/*
 * Reads a Modbus point's registers as one number of the chosen type, first joining several
 * registers into one word when the type spans more than one.
 */
#include "protocols/modbus/decode.h"

#include <bit>

namespace tallywick {

namespace {

// Folds the registers into one value with the first register most significant, or in reverse with
// lowFirst: {0x1234, 0x5678} gives 0x12345678, or 0x56781234 with lowFirst. Past four registers
// the earliest ones shift out.
uint64_t Join(std::span<const uint16_t> registers, bool lowFirst) {
  uint64_t v = 0;
  for (size_t i = 0; i < registers.size(); i++) {
    uint16_t r = lowFirst ? registers[registers.size() - 1 - i] : registers[i];
    v = (v << 16) | r;
  }
  return v;
}

}  // namespace

double decode(ModbusType type, std::span<const uint16_t> registers, bool lowFirst) {
  // The one-register types read only the first register.
  uint16_t first = registers.empty() ? 0 : registers[0];
  switch (type) {
    case ModbusType::kBool:
      return first != 0 ? 1 : 0;
    case ModbusType::kInt16:
      return static_cast<int16_t>(first);
    case ModbusType::kUint16:
      return first;
    default:
      break;
  }
  uint64_t v = Join(registers, lowFirst);
  switch (type) {
    case ModbusType::kInt32:
      return static_cast<int32_t>(static_cast<uint32_t>(v));
    case ModbusType::kInt64:
      return static_cast<double>(static_cast<int64_t>(v));
    case ModbusType::kFloat32:
      return std::bit_cast<float>(static_cast<uint32_t>(v));
    case ModbusType::kFloat64:
      return std::bit_cast<double>(v);
    default:
      return static_cast<double>(v);
  }
}

}  // namespace tallywick
