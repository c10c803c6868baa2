/*
 * Checks an OPC UA connection and an OPC UA point. validateOPCUA takes the endpoint, security,
 * user and poll interval in turn and returns the first problem as a message for the user.
 * validateNode refuses Modbus address fields and requires a node id. That node id must pass both
 * the OPC UA parser and a pattern.
 */
#include "devices/opcua_checks.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "protocols/opcua/node_id.h"

namespace tallywick {
namespace {

constexpr size_t kMaxEndpointBytes = 300;
constexpr size_t kMaxUserBytes = 100;
constexpr size_t kMaxNodeBytes = 400;

// An empty string counts as digits, so an endpoint without a port passes.
bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// An opc.tcp URL with a host: "opc.tcp://host[:port][/path]" in any case
// of the scheme, the host a name, an address or a bracketed IPv6 address.
bool endpointURL(std::string_view url) {
  if (HasControl(url) || url.find(' ') != std::string_view::npos) return false;
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.size() < kScheme.size() || AsciiLower(url.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view authority = url.substr(kScheme.size());
  // The authority ends at the first path, query or fragment character.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host may be followed only by nothing or ":port"; its inner colons are never
  // read as the port separator.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Checks only that the host is non-empty and the port is all digits; the port's range is not
  // checked.
  return !host.empty() && digits(port);
}

const RE2& NodePattern() {
  // An optional namespace of one to five digits, then an identifier kind i, s, g or b and a
  // non-empty identifier; the pattern is built once.
  static const RE2 re(R"(^(ns=\d{1,5};)?[isgb]=.+$)");
  return re;
}

}  // namespace

Error validateOPCUA(const Connection& c) {
  // The length is checked on the raw value, the URL on the trimmed one.
  if (c.Endpoint.size() > kMaxEndpointBytes || !endpointURL(TrimSpace(c.Endpoint))) {
    return Error::New("the address looks like opc.tcp://host:port, for example opc.tcp://10.0.0.5:4840");
  }
  // Security must be one of three exact lowercase words.
  if (c.Security != "encrypt" && c.Security != "sign" && c.Security != "none")
    return Error::New("pick the security");
  if (c.User.size() > kMaxUserBytes) return Error::New("the user name can be at most 100 characters");
  if (!c.User.empty() && c.Password.empty()) return Error::New("give the password for that user name");
  if (c.PollMS < kMinPollMS || c.PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error validateNode(const Point& p) {
  // Any address field set on the point, LowFirst included, is refused.
  if (!p.Area.empty() || !p.Type.empty() || p.Offset != 0 || p.LowFirst) {
    return Error::New("OPC UA values are found by node id, not address");
  }
  if (TrimSpace(p.Node).empty()) return Error::New("give the node id");
  if (p.Node.size() > kMaxNodeBytes) return Error::New("node ids can be at most 400 characters");
  // Both must accept: the parser, and the pattern, which also wants an "ns=" part, if there is
  // one, at the very start.
  if (!opcua::ParseNodeId(p.Node).ok() || !RE2::FullMatch(p.Node, NodePattern())) {
    return Errorf("%q is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001", p.Node);
  }
  return {};
}

}  // namespace tallywick
