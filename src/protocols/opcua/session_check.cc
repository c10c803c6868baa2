/*
 * Checks a CreateSession answer against what the client saw before. CompareEndpoints pairs each
 * GetEndpoints entry with one unused entry of the session's list, first by exact equality and then
 * by the looser difference test. It reports the first listed endpoint left without a partner,
 * worded by describe and difference. CheckServerNonce stands apart and only looks at the nonce
 * length under a secured mode.
 */
#include "protocols/opcua/session_check.h"

#include <string>

#include "core/format.h"

namespace tallywick::opcua {

namespace {

constexpr size_t kMinServerNonceBytes = 32;

// Compares position by position, so the same policies in another order count as different;
// issuerEndpointUrl is not compared.
bool sameTokens(const std::vector<UserTokenPolicy>& a, const std::vector<UserTokenPolicy>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].policyId != b[i].policyId || a[i].tokenType != b[i].tokenType ||
        a[i].securityPolicyUri != b[i].securityPolicyUri || a[i].issuedTokenType != b[i].issuedTokenType) {
      return false;
    }
  }
  return true;
}

// The first field in which `got` differs from `want`, or "" when none does.
std::string difference(const EndpointDescription& want, const EndpointDescription& got) {
  // The checks run in a fixed order, so the reported field is the first of these that differs; the
  // application URI and certificate count only when `got` carries them, which lets a stripped-down
  // session entry still match.
  if (got.endpointUrl != want.endpointUrl) return "its address";
  if (got.securityMode != want.securityMode) return "its security mode";
  if (got.securityPolicyUri != want.securityPolicyUri) return "its security policy";
  if (!sameTokens(want.userIdentityTokens, got.userIdentityTokens)) return "its user token policies";
  if (got.transportProfileUri != want.transportProfileUri) return "its transport profile";
  if (got.securityLevel != want.securityLevel) return "its security level";
  if (!got.server.applicationUri.empty() && got.server.applicationUri != want.server.applicationUri) {
    return "its application URI";
  }
  if (!got.serverCertificate.empty() && got.serverCertificate != want.serverCertificate) return "its certificate";
  return "";
}

// Stricter than difference alone: an application URI or certificate left empty in either entry
// must be empty in the other too.
bool same(const EndpointDescription& a, const EndpointDescription& b) {
  return difference(a, b).empty() && a.server.applicationUri == b.server.applicationUri &&
         a.serverCertificate == b.serverCertificate;
}

std::string describe(const EndpointDescription& ep) {
  std::string policy = ep.securityPolicyUri;
  if (policy.starts_with(kPolicyPrefix)) policy.erase(0, kPolicyPrefix.size());
  return Sprintf("%s mode %d at %s", policy, static_cast<uint32_t>(ep.securityMode), ep.endpointUrl);
}

}  // namespace

Error CompareEndpoints(const std::vector<EndpointDescription>& listed,
                       const std::vector<EndpointDescription>& inSession) {
  const char* kStart = "opcua: the server describes other endpoints at sign-in than it listed before";
  const char* kEnd = "; the list may have been altered on the way";
  // Equal sizes make the pairing one to one: once every listed endpoint has a partner, every
  // session entry has been used.
  if (listed.size() != inSession.size()) {
    return Errorf("%s (%d then, %d now)%s", kStart, listed.size(), inSession.size(), kEnd);
  }
  // Exact copies first, then endpoints that leave out what servers may
  // leave out; matching the copies first keeps one list from failing against
  // itself in another order.
  std::vector<bool> used(inSession.size(), false);
  std::vector<bool> matched(listed.size(), false);
  for (size_t w = 0; w < listed.size(); w++) {
    for (size_t i = 0; i < inSession.size() && !matched[w]; i++) {
      if (!used[i] && same(listed[w], inSession[i])) used[i] = matched[w] = true;
    }
  }
  for (size_t w = 0; w < listed.size(); w++) {
    if (matched[w]) continue;
    const EndpointDescription& want = listed[w];
    // The same endpoint (address, mode, policy) in the session's list
    // decides what differs; a missing one is a difference of its own.
    std::string first = "it is missing";
    for (size_t i = 0; i < inSession.size() && !matched[w]; i++) {
      if (used[i]) continue;
      std::string diff = difference(want, inSession[i]);
      if (diff.empty()) {
        used[i] = matched[w] = true;
      } else if (inSession[i].endpointUrl == want.endpointUrl && inSession[i].securityMode == want.securityMode &&
                 inSession[i].securityPolicyUri == want.securityPolicyUri) {
        // Overwritten for each candidate, so the message carries the difference from the last
        // unused entry with the same address, mode and policy.
        first = diff;
      }
    }
    if (!matched[w]) return Errorf("%s (endpoint %s: %s)%s", kStart, describe(want), first, kEnd);
  }
  return {};
}

Error CheckServerNonce(SecurityMode mode, std::string_view serverNonce) {
  // Under kNone any length passes, an empty nonce included; a 16-byte nonce under any other mode
  // gives the error.
  if (mode == SecurityMode::kNone || serverNonce.size() >= kMinServerNonceBytes) return {};
  return Errorf("opcua: the server's session nonce has %d bytes; a secured session needs at least %d",
                serverNonce.size(), kMinServerNonceBytes);
}

}  // namespace tallywick::opcua
