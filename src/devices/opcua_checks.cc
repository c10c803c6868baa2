#include "devices/opcua_checks.h"

#include <re2/re2.h>

#include "core/format.h"
#include "core/text.h"
#include "protocols/opcua/node_id.h"

namespace tallywick {
namespace {

constexpr size_t kMaxEndpointBytes = 300;
constexpr size_t kMaxUserBytes = 100;
constexpr size_t kMaxNodeBytes = 400;

// The host of an opc.tcp URL; empty when the text is not one.
std::string_view opcHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || AsciiLower(url.substr(0, sep)) != "opc.tcp") return {};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char ch : authority) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return {};
  }
  if (authority.starts_with('[')) {
    const size_t end = authority.find(']');
    return end == std::string_view::npos ? std::string_view() : authority.substr(1, end - 1);
  }
  return authority.substr(0, authority.find(':'));
}

const RE2& NodePattern() {
  static const RE2 re(R"(^(ns=\d{1,5};)?[isgb]=.+$)");
  return re;
}

}  // namespace

Error validateOPCUA(const Connection& c) {
  if (c.Endpoint.size() > kMaxEndpointBytes || opcHost(TrimSpace(c.Endpoint)).empty()) {
    return Error::New("the address looks like opc.tcp://host:port, for example opc.tcp://10.0.0.5:4840");
  }
  if (c.Security != "encrypt" && c.Security != "sign" && c.Security != "none") return Error::New("pick the security");
  if (c.User.size() > kMaxUserBytes) return Error::New("the user name can be at most 100 characters");
  if (!c.User.empty() && c.Password.empty()) return Error::New("give the password for that user name");
  if (c.PollMS < kMinPollMS || c.PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error validateNode(const Point& p) {
  if (!p.Area.empty() || !p.Type.empty() || p.Offset != 0 || p.LowFirst) {
    return Error::New("OPC UA values are found by node id, not address");
  }
  if (TrimSpace(p.Node).empty()) return Error::New("give the node id");
  if (p.Node.size() > kMaxNodeBytes) return Error::New("node ids can be at most 400 characters");
  if (!opcua::ParseNodeId(p.Node).ok() || !RE2::FullMatch(p.Node, NodePattern())) {
    return Errorf("%q is not a node id; they look like ns=2;s=Line1.Running or ns=3;i=1001", p.Node);
  }
  return {};
}

}  // namespace tallywick
