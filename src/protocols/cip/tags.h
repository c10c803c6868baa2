// Logix tags in CIP terms: the symbolic path of a tag name, the decoding of
// a Read Tag answer, and the symbol and template listings. Pure byte
// handling like frame.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocols/cip/frame.h"

namespace tallywick::cip {

// Elementary type codes (the low byte of a type word) and the structure
// marker of a Read Tag answer.
constexpr uint16_t kTypeBool = 0xC1;
constexpr uint16_t kTypeStruct = 0x02A0;
constexpr uint16_t kSymbolClass = 0x6B;
constexpr uint16_t kTemplateClass = 0x6C;
// Flags of a symbol's or member's type word.
constexpr uint16_t kStructFlag = 0x8000;
constexpr uint16_t kSystemFlag = 0x1000;

// A tag name taken apart: the path to read and, for a trailing bit number
// (Line1.Flags.3), the bit to take from the integer read.
struct TagPath {
  Bytes path;
  std::optional<int> bit;
};
Result<TagPath> ParseTagName(const std::string& name);

// A Read Tag request for one element of `p`.
Bytes ReadTagRequest(const TagPath& p);
// A Read Tag Fragmented request for one element from byte `offset` on.
Bytes ReadFragmentRequest(const TagPath& p, uint32_t offset);

// A decoded tag value.
struct TagValue {
  enum class Kind { kNone, kBool, kInt, kUint, kFloat, kText, kList, kStruct };
  Kind kind = Kind::kNone;
  int bits = 0;  // width of an integer or float
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  std::vector<TagValue> list;
  Bytes raw;  // a structure's bytes
};

// The type header of a Read Tag answer (2 bytes, 4 for a structure) and the
// bytes after it.
struct TypedData {
  uint16_t type = 0;
  uint16_t handle = 0;  // structures only
  Bytes data;
};
Result<TypedData> SplitTypedData(std::span<const uint8_t> reply);
// Decodes the data of an answer; several elements of an elementary type
// make a list. `bit` takes one bit of an integer.
Result<TagValue> DecodeValue(const TypedData& d, std::optional<int> bit);

// One symbol of a listing, with its template once known.
struct Template;
struct Symbol {
  uint32_t instance = 0;
  std::string name;
  uint16_t type = 0;
  std::vector<uint32_t> dims;  // up to three sizes, empty for a scalar
  std::shared_ptr<const Template> tmpl;
};
struct Member {
  std::string name;
  uint16_t info = 0;  // array size, or a BOOL's bit number
  uint16_t type = 0;
  uint32_t offset = 0;
  std::shared_ptr<const Template> tmpl;
};
struct Template {
  uint16_t instance = 0;
  std::string name;
  std::vector<Member> members;
};

// Get Instance Attribute List of the symbol class from `start` on, for
// attributes name, type and dimensions; `program` scopes it ("" for the
// controller).
Bytes SymbolListRequest(const std::string& program, uint32_t start);
Result<std::vector<Symbol>> ParseSymbolList(std::span<const uint8_t> data);

// Template attributes: definition size (32-bit words), structure size,
// member count, handle.
struct TemplateInfo {
  uint32_t definitionWords = 0;
  uint32_t structureSize = 0;
  uint16_t memberCount = 0;
  uint16_t handle = 0;
};
Bytes TemplateInfoRequest(uint16_t instance);
Result<TemplateInfo> ParseTemplateInfo(std::span<const uint8_t> data);
// The bytes of the member definitions and names, as Read Tag on the
// template gives them.
uint32_t TemplateBytes(const TemplateInfo& info);
Bytes TemplateReadRequest(uint16_t instance, uint32_t offset, uint16_t size);
Result<Template> ParseTemplate(std::span<const uint8_t> data, uint16_t memberCount);

// The template instance a type word names, or 0 for none.
uint16_t TemplateOf(uint16_t type);

}  // namespace tallywick::cip
