/*
 * Opens OPC UA sessions and names their failures for the user. dialOPC asks the server for its
 * endpoints and lets pickEndpoint choose one by security mode and policy preference. For a secured
 * endpoint, or whenever a password will be sent, it checks the server certificate's SHA-256
 * against the one the user trusted. It then adds the agent's identity and the user, picks a user
 * token policy and connects. explain, statusText and valueError turn errors and status codes into
 * opcError texts, including whether the server refused the agent's certificate.
 */
#include "devices/opcua_session.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/format.h"
#include "devices/opcua_errors.h"
#include "devices/opcua_identity.h"
#include "platform/protect.h"
#include "platform/tcp_conn.h"
#include "protocols/opcua/policy_uris.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"

namespace tallywick {
namespace {

using opcua::EndpointDescription;
using opcua::SecurityMode;
using opcua::UserTokenPolicy;
using opcua::UserTokenType;

// The policies a secured connection accepts, best first.
constexpr std::array<std::string_view, 3> kSecuredPolicies = {
    opcua::kPolicyBasic256Sha256, opcua::kPolicyAes256Sha256RsaPss, opcua::kPolicyAes128Sha256RsaOaep};

// Any value other than "none" or "sign", the empty string included, asks for signed and encrypted.
SecurityMode wantedMode(const std::string& security) {
  if (security == "none") return SecurityMode::kNone;
  if (security == "sign") return SecurityMode::kSign;
  return SecurityMode::kSignAndEncrypt;
}

// These labels are the same as kSecurities' labels without " (recommended)", so the error text
// matches what the form shows.
std::string modeLabel(SecurityMode m) {
  switch (m) {
    case SecurityMode::kNone:
      return "No security";
    case SecurityMode::kSign:
      return "Signed only";
    default:
      return "Encrypted";
  }
}

// The security choice as a sentence names it: "encrypted", "signed only".
std::string wantedWords(const std::string& security) {
  if (security == "encrypt") return "encrypted";
  if (security == "sign") return "signed only";
  if (security == "none") return "no security";
  return security;
}

// Only the upper 16 bits are compared, so a code carrying extra bits in its low half still matches
// its base code.
bool isStatus(uint32_t code, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes) {
    if ((code & 0xFFFF0000) == c) return true;
  }
  return false;
}

// The user token policy of the wanted type that keeps the password
// unreadable on the wire; `unsafe` tells that only readable ones exist.
const UserTokenPolicy* pickToken(const EndpointDescription& ep, UserTokenType type, bool& unsafe) {
  // An anonymous request takes the first token policy of that type. A user name token without its
  // own policy falls back to the endpoint's policy.
  unsafe = false;
  for (const UserTokenPolicy& t : ep.userIdentityTokens) {
    if (t.tokenType != type) continue;
    if (type != UserTokenType::kUserName) return &t;
    const std::string& policy = t.securityPolicyUri.empty() ? ep.securityPolicyUri : t.securityPolicyUri;
    // A password under policy None is sent as it is typed; only an
    // encrypting channel then keeps it from being read on the way.
    if (policy == opcua::kPolicyNone && ep.securityMode != SecurityMode::kSignAndEncrypt) {
      unsafe = true;
      continue;
    }
    return &t;
  }
  return nullptr;
}

}  // namespace

// offered collects each mode label once, in the server's order, for the error at the end. For
// example, with "encrypt" wanted and endpoints offering only None and Sign, the result is "the
// server doesn't offer encrypted; it offers No security, Signed only".
Result<EndpointDescription> pickEndpoint(const std::vector<EndpointDescription>& endpoints,
                                         const Connection& c) {
  std::vector<std::string> offered;
  for (const EndpointDescription& ep : endpoints) {
    const std::string label = modeLabel(ep.securityMode);
    if (std::find(offered.begin(), offered.end(), label) == offered.end()) offered.push_back(label);
  }
  const SecurityMode mode = wantedMode(c.Security);
  std::vector<std::string_view> policies;
  if (mode == SecurityMode::kNone) {
    policies = {opcua::kPolicyNone};
  } else {
    policies.assign(kSecuredPolicies.begin(), kSecuredPolicies.end());
  }
  // The policy loop is the outer one, so the best policy wins whatever order the server lists its
  // endpoints in.
  for (std::string_view policy : policies) {
    for (const EndpointDescription& ep : endpoints) {
      if (ep.securityMode == mode && ep.securityPolicyUri == policy) return ep;
    }
  }
  // Reached when the mode exists, but only under a policy outside kSecuredPolicies; the error
  // names that policy without its URI prefix.
  for (const EndpointDescription& ep : endpoints) {
    if (ep.securityMode != mode) continue;
    std::string_view name = ep.securityPolicyUri;
    if (name.starts_with(opcua::kPolicyPrefix)) name.remove_prefix(opcua::kPolicyPrefix.size());
    return opcError("the server offers this security only with " + std::string(name) +
                    ", which is outdated; turn on Basic256Sha256 on the server");
  }
  std::string list;
  for (const std::string& o : offered) list += (list.empty() ? "" : ", ") + o;
  return opcError("the server doesn't offer " + wantedWords(c.Security) + "; it offers " + list);
}

Result<std::shared_ptr<opcua::Client>> dialOPC(const Context& parent, const IdentityGetter& ident,
                                               const Connection& c, const OpcuaRoundOptions& options) {
  // The endpoint query, the checks and the connect all run under this one context, so openLimit
  // bounds the whole opening.
  const Context ctx = parent.WithTimeout(options.openLimit);
  auto endpoints = opcua::GetEndpoints(ctx, c.Endpoint, std::chrono::seconds(5), options.dial);
  if (!endpoints.ok()) return explain(endpoints.error(), c);
  auto picked = pickEndpoint(*endpoints, c);
  if (!picked.ok()) return picked.error();
  const EndpointDescription& ep = *picked;

  opcua::ClientSettings s;
  s.endpointUrl = c.Endpoint;
  s.dialTimeout = std::chrono::seconds(5);
  s.requestTimeout = std::chrono::seconds(5);
  s.sessionTimeoutMs = 600'000;
  s.sessionName = "Corvanta Agent";
  s.dial = options.dial;
  s.endpoints = *endpoints;  // the session's answer must describe the same ones
  // A password is encrypted for the server's certificate even on a channel
  // without security: that certificate must be the trusted one too, or a
  // rewritten endpoint list could get the password for its own key.
  if (ep.securityMode != SecurityMode::kNone || !c.User.empty()) {
    auto cert = serverCertOf(ep);
    if (!cert.ok()) return opcError(cert.error().text(), cert.error());
    // An empty c.ServerCert (never trusted) matches no certificate. Changed is set only when the
    // user had trusted a different certificate before.
    if (cert->SHA256 != c.ServerCert) {
      ServerCert presented = *cert;
      presented.Changed = !c.ServerCert.empty();
      return errTrust(presented);
    }
  }
  // Without security, no client certificate is sent and the identity is never loaded.
  if (ep.securityMode == SecurityMode::kNone) {
    s.applicationName = "Corvanta Agent";
  } else {
    if (!ident) return Error::New("this agent has no certificate");
    auto id = ident();
    if (!id.ok()) return id.error();
    s.applicationName = (*id)->Name;
    s.applicationUri = (*id)->URI;
    s.credentials = opcua::Credentials{(*id)->Cert, (*id)->KeyPem};
  }
  if (!c.User.empty()) {
    auto password = unprotect(c.Password);
    if (!password.ok()) return Errorf("could not unlock the saved password: %w", password.error());
    s.user = c.User;
    s.password = *password;
  }
  bool unsafe = false;
  const UserTokenPolicy* token =
      pickToken(ep, c.User.empty() ? UserTokenType::kAnonymous : UserTokenType::kUserName, unsafe);
  // The unsafe case is checked first so the user learns why the password's policy was refused, not
  // only that no policy fits.
  if (!token && unsafe) {
    return opcError(
        "the server would get the password unencrypted with this security; give its user name sign-in a "
        "security policy such as Basic256Sha256 on the server, or pick Encrypted");
  }
  if (!token && !c.User.empty())
    return opcError("the server doesn't take a user name with this security; try Encrypted");
  if (!token)
    return opcError("the server doesn't allow anonymous sign-in with this security; give a user name");
  s.securityPolicyUri = ep.securityPolicyUri;
  s.securityMode = ep.securityMode;
  s.serverCertificate = ep.serverCertificate;
  s.tokenPolicyId = token->policyId;
  // Falls back to the endpoint's policy in the same way pickToken judged the token, so the session
  // encrypts the password as it was checked.
  s.tokenSecurityPolicyUri =
      token->securityPolicyUri.empty() ? ep.securityPolicyUri : token->securityPolicyUri;

  auto client = std::make_shared<opcua::Client>(std::move(s));
  // A failed connect cancels the client before explain turns the error into the user's text.
  if (Error e = client->Connect(ctx)) {
    client->Cancel();
    return explain(e, c);
  }
  return client;
}

// An error that is already an opcError passes unchanged, so explaining twice is harmless.
// Certificate status codes set the rejected flag that the round copies out. Any other status
// becomes its name, timeouts say the server gave no answer, and other errors stay as they are.
Error explain(const Error& err, const Connection& c) {
  if (!err || err.As<OpcErrorDetail>()) return err;
  if (const uint32_t code = opcua::statusOf(err); code != 0) {
    using namespace opcua;
    if (isStatus(code, {kBadSecurityChecksFailed, kBadCertificateUntrusted, 0x80120000, 0x80180000,
                        0x80170000, 0x801B0000, 0x801C0000, 0x80550000})) {
      return opcError("the server refused this agent's certificate (" + statusText(code) + ")", err, true);
    }
    if (isStatus(code, {kBadUserAccessDenied, kBadIdentityTokenRejected, kBadIdentityTokenInvalid})) {
      return opcError(std::string("the server refused ") +
                          (c.User.empty() ? "anonymous sign-in" : "the user name or password") + " (" +
                          statusText(code) + ")",
                      err);
    }
    return opcError(statusText(code), err);
  }
  if (err.Is(ErrDeadlineExceeded()) || err.Is(ErrIOTimeout()))
    return opcError("no answer from " + c.Endpoint, err);
  return err;
}

std::string statusText(uint32_t code) {
  std::string name = opcua::statusName(code);
  // Strips a leading "Status" from the standard name.
  if (name.starts_with("Status")) name.erase(0, 6);
  return name;
}

// The specific bad codes are checked before the uncertain test, and any status left over is shown
// by its name alone.
std::string valueError(uint32_t code) {
  const std::string name = statusText(code);
  if (isStatus(code, {opcua::kBadNodeIdUnknown, 0x80330000}))
    return "no such node on the server (" + name + ")";
  if (isStatus(code, {opcua::kBadUserAccessDenied, 0x803A0000})) {
    return "the server doesn't let this agent read it (" + name + ")";
  }
  if (isStatus(code, {0x80320000})) return "the server has no value yet (" + name + ")";
  if (isStatus(code, {0x80350000})) return "a folder or object, not a value (" + name + ")";
  if (opcua::isUncertain(code)) return "the server marks the value uncertain (" + name + ")";
  return name;
}

}  // namespace tallywick
