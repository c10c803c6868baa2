/*
 * Converts NodeId and Guid values to and from their text form. ParseNodeId strips an optional
 * "ns=N;" prefix, then dispatches on the one-letter kind, handing g= to ParseGuid and b= to the
 * base64 decoder. FormatNodeId writes the same forms back and leaves out "ns=0;". Every number
 * goes through parseNumber, which accepts only the whole text.
 */
#include "protocols/opcua/node_id.h"

#include <charconv>

#include "core/base64.h"
#include "core/format.h"

namespace tallywick::opcua {

namespace {

template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string FormatGuid(const Guid& g) {
  return Sprintf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3, g.data4[0],
                 g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

Result<Guid> ParseGuid(std::string_view t) {
  Error bad = Errorf("%q is not a GUID", t);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return bad;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return bad;
  }
  // The checks above make every group hex digits of a fixed length, so the parseNumber calls below
  // cannot fail and their results go unchecked; eight hex digits always fit data1.
  Guid g;
  parseNumber(t.substr(0, 8), g.data1, 16);
  parseNumber(t.substr(9, 4), g.data2, 16);
  parseNumber(t.substr(14, 4), g.data3, 16);
  // The last two groups, 4 and 12 digits, join into 16 digits that are read two at a time as the
  // eight data4 bytes.
  std::string rest = std::string(t.substr(19, 4)) + std::string(t.substr(24, 12));
  for (size_t i = 0; i < 8; i++) parseNumber(std::string_view(rest).substr(i * 2, 2), g.data4[i], 16);
  return g;
}

Result<NodeId> ParseNodeId(std::string_view text) {
  NodeId id;
  std::string_view t = text;
  if (t.starts_with("ns=")) {
    size_t semi = t.find(';');
    // For "ns=2;s=Line1", semi is 4 and the namespace text is "2"; t then becomes "s=Line1".
    if (semi == std::string_view::npos || !parseNumber(t.substr(3, semi - 3), id.ns)) {
      return Errorf("%q is not a node id: the namespace must be a number from 0 to 65535", text);
    }
    t.remove_prefix(semi + 1);
  }
  // Requiring three characters rejects an empty identifier such as "s=" as well as text with no
  // kind.
  if (t.size() < 3 || t[1] != '=') {
    return Errorf("%q is not a node id: it needs i=, s=, g= or b= and an identifier", text);
  }
  std::string_view v = t.substr(2);
  switch (t[0]) {
    case 'i':
      if (!parseNumber(v, id.numeric)) return Errorf("%q is not a node id: i= takes a number", text);
      id.kind = NodeId::Kind::kNumeric;
      return id;
    case 's':
      id.kind = NodeId::Kind::kString;
      id.bytes = std::string(v);
      return id;
    case 'g': {
      auto g = ParseGuid(v);
      if (!g.ok()) return Errorf("%q is not a node id: g= takes a GUID", text);
      id.kind = NodeId::Kind::kGuid;
      id.guid = *g;
      return id;
    }
    case 'b': {
      auto b = DecodeBase64(v);
      // White space alone decodes to nothing, and an empty identifier names no node.
      if (!b.ok() || b->empty()) return Errorf("%q is not a node id: b= takes base64", text);
      id.kind = NodeId::Kind::kOpaque;
      id.bytes = std::move(*b);
      return id;
    }
    default:
      return Errorf("%q is not a node id: it needs i=, s=, g= or b= and an identifier", text);
  }
}

std::string FormatNodeId(const NodeId& id) {
  std::string out = id.ns != 0 ? "ns=" + std::to_string(id.ns) + ";" : "";
  switch (id.kind) {
    case NodeId::Kind::kNumeric: return out + "i=" + std::to_string(id.numeric);
    case NodeId::Kind::kString: return out + "s=" + id.bytes;
    case NodeId::Kind::kGuid: return out + "g=" + FormatGuid(id.guid);
    case NodeId::Kind::kOpaque: return out + "b=" + EncodeBase64(id.bytes);
  }
  return out;
}

}  // namespace tallywick::opcua
