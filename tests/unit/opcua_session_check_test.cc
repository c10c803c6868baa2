// The checks of a CreateSession answer: its endpoints against the ones
// GetEndpoints listed, and its nonce.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocols/opcua/session_check.h"

namespace tallywick::opcua {
namespace {

// Builds a None endpoint and a copy switched to Sign with Basic256Sha256, one more username token
// and security level 3, so the two differ only in mode, policy, tokens and level. Each call
// returns new objects, so a case that changes its copy never touches the list it is compared with.
std::vector<EndpointDescription> Listed() {
  EndpointDescription none;
  none.endpointUrl = "opc.tcp://plc:4840";
  none.server.applicationUri = "urn:plc";
  none.serverCertificate = "cert-der";
  none.securityMode = SecurityMode::kNone;
  none.securityPolicyUri = std::string(kPolicyNone);
  none.userIdentityTokens = {{"anonymous", UserTokenType::kAnonymous, "", "", ""}};
  none.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
  none.securityLevel = 0;
  EndpointDescription sign = none;
  sign.securityMode = SecurityMode::kSign;
  sign.securityPolicyUri = std::string(kPolicyBasic256Sha256);
  sign.userIdentityTokens.push_back({"username", UserTokenType::kUserName, "", "", std::string(kPolicyBasic256Sha256)});
  sign.securityLevel = 3;
  return {none, sign};
}

// Each row changes a fresh copy of the listed endpoints in one way and states whether
// CompareEndpoints must still accept it, or which phrase its error must contain.
TEST(OpcuaSessionCheck, EndpointListsMustMatch) {
  using Change = std::function<void(std::vector<EndpointDescription>&)>;
  struct Case {
    const char* what;
    Change change;  // applied to the session's copy
    // Matched with find, so the phrase only has to appear somewhere in the error text.
    const char* difference;  // "" when the lists still match
  } cases[] = {
      {"the same list", [](auto&) {}, ""},
      {"another order", [](auto& v) { std::swap(v[0], v[1]); }, ""},
      {"another order, one without its certificate",
       [](auto& v) {
         // Swapping first gives the cleared certificate to the Sign endpoint, so a match here
         // means endpoints are paired by content, not by position.
         std::swap(v[0], v[1]);
         v[0].serverCertificate.clear();
       },
       ""},
      {"no application URI or certificate in the session's list",
       [](auto& v) {
         // The comma operator clears both fields on every endpoint; the row expects a match, so
         // empty values on the session's side are not counted as a difference.
         for (auto& ep : v) ep.server.applicationUri.clear(), ep.serverCertificate.clear();
       },
       ""},
      {"the password's token policy turned to None",
       [](auto& v) { v[1].userIdentityTokens[1].securityPolicyUri.clear(); }, "its user token policies"},
      {"a token policy id", [](auto& v) { v[1].userIdentityTokens[1].policyId = "other"; },
       "its user token policies"},
      {"a token type", [](auto& v) { v[1].userIdentityTokens[0].tokenType = UserTokenType::kUserName; },
       "its user token policies"},
      {"a token more", [](auto& v) { v[0].userIdentityTokens.push_back({}); }, "its user token policies"},
      {"the security level", [](auto& v) { v[1].securityLevel = 0; }, "its security level"},
      {"the transport profile", [](auto& v) { v[0].transportProfileUri = "x"; }, "its transport profile"},
      {"the certificate", [](auto& v) { v[1].serverCertificate = "other-der"; }, "its certificate"},
      {"the application URI", [](auto& v) { v[1].server.applicationUri = "urn:other"; }, "its application URI"},
      {"the security policy", [](auto& v) { v[1].securityPolicyUri = std::string(kPolicyAes128Sha256RsaOaep); },
       "it is missing"},
      {"the mode", [](auto& v) { v[1].securityMode = SecurityMode::kSignAndEncrypt; }, "it is missing"},
      {"the address", [](auto& v) { v[0].endpointUrl = "opc.tcp://elsewhere:4840"; }, "it is missing"},
      {"an endpoint less", [](auto& v) { v.pop_back(); }, "(2 then, 1 now)"},
      {"an endpoint more", [](auto& v) { v.push_back(v[0]); }, "(2 then, 3 now)"},
      {"one endpoint twice instead of two", [](auto& v) { v[1] = v[0]; }, "it is missing"},
  };
  // Policy, mode and address rows expect "it is missing": a change there means no listed endpoint
  // is found, while the other fields are reported as a difference of a found endpoint.
  for (const Case& c : cases) {
    auto session = Listed();
    c.change(session);
    // A second Listed() call gives the untouched list GetEndpoints returned, and the changed copy
    // stands for the CreateSession answer.
    Error e = CompareEndpoints(Listed(), session);
    if (std::string(c.difference).empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e.text();
      continue;
    }
    // ASSERT stops the case here, so the text checks below only run on a real error.
    ASSERT_TRUE(e) << c.what;
    // Every mismatch shares this lead-in, and the specific difference follows it.
    EXPECT_NE(e.text().find("other endpoints at sign-in than it listed before"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find(c.difference), std::string::npos) << c.what << ": " << e.text();
  }
  // Two empty lists count as matching.
  EXPECT_FALSE(CompareEndpoints({}, {}));
}

TEST(OpcuaSessionCheck, SecuredSessionsNeedANonceOfAtLeast32Bytes) {
  struct Case {
    SecurityMode mode;
    size_t nonceBytes;
    bool ok;
  } cases[] = {
      {SecurityMode::kNone, 0, true},           {SecurityMode::kSign, 0, false},
      {SecurityMode::kSign, 31, false},         {SecurityMode::kSign, 32, true},
      {SecurityMode::kSignAndEncrypt, 16, false}, {SecurityMode::kSignAndEncrypt, 64, true},
  };
  for (const Case& c : cases) {
    // Only the length and the mode matter here; the nonce is nonceBytes repeated 'n' characters.
    Error e = CheckServerNonce(c.mode, std::string(c.nonceBytes, 'n'));
    // !e is true when no error came back. None accepts even an empty nonce, while both secured
    // modes need 32 bytes: 31 fails and 32 passes.
    EXPECT_EQ(!e, c.ok) << static_cast<int>(c.mode) << " " << c.nonceBytes << ": " << e.text();
    if (e) {
      // The message states the minimum, so a caller can see why a short nonce was refused.
      EXPECT_NE(e.text().find("at least 32"), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace tallywick::opcua
