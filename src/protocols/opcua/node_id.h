// OPC UA node ids and their standard text form: "i=85", "ns=2;s=Line1",
// "ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a", "ns=3;b=M/RbKBsRVkePCePcx24oRA==".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick::opcua {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

struct NodeId {
  enum class Kind : uint8_t { kNumeric, kString, kGuid, kOpaque };
  uint16_t ns = 0;
  Kind kind = Kind::kNumeric;
  uint32_t numeric = 0;
  std::string bytes;  // the string or the opaque bytes
  Guid guid;

  static NodeId Numeric(uint16_t ns, uint32_t id) { return NodeId{ns, Kind::kNumeric, id, {}, {}}; }
  static NodeId String(uint16_t ns, std::string s) { return NodeId{ns, Kind::kString, 0, std::move(s), {}}; }
  bool isNull() const { return ns == 0 && kind == Kind::kNumeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

// Parses the text form; the namespace is optional ("ns=0;" may be left out).
Result<NodeId> ParseNodeId(std::string_view text);
// The text form, with "ns=N;" only for a namespace other than 0.
std::string FormatNodeId(const NodeId& id);

std::string FormatGuid(const Guid& g);
Result<Guid> ParseGuid(std::string_view text);

}  // namespace tallywick::opcua
