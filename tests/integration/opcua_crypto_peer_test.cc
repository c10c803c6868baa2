// Our secured channels against node-opcua's server: every secured policy in
// both modes, an encrypted password, answers and requests of many chunks,
// and token renewals under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/context.h"
#include "platform/posix/protect_posix.h"
#include "protocols/opcua/certificate.h"
#include "protocols/opcua/client.h"
#include "protocols/opcua/value_text.h"
#include "support/free_port.h"
#include "support/subprocess.h"

#ifndef TALLYWICK_OPCUA_PEER_DIR
// With an empty default, SetUp's node-opcua check looks for "/node_modules/node-opcua" at the
// filesystem root.
#define TALLYWICK_OPCUA_PEER_DIR ""
#endif
#ifndef TALLYWICK_NODE
// An empty default is caught by the first assertion in SetUp, before any folder or server is
// created.
#define TALLYWICK_NODE ""
#endif

namespace tallywick::opcua {
namespace {

using testsupport::Subprocess;

// Each test gets its own temp folder, protect scope, port and node-opcua server process. TearDown
// ends the process before removing the folder that holds its PKI.
class OpcuaSecuredPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = TALLYWICK_OPCUA_PEER_DIR;
    ASSERT_FALSE(std::string(TALLYWICK_NODE).empty()) << "node is needed (scripts/install-deps installs it)";
    ASSERT_TRUE(std::filesystem::exists(dir + "/node_modules/node-opcua"))
        << "node-opcua is not installed in the build folder";
    tmp_ = testsupport::MakeTempDir("opcua-secured");
    // A protect scope with a fixed test key under the temp folder; TearDown clears it so no later
    // test inherits it.
    SetProtectScopeForTesting(ProtectScope{tmp_ + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
    port_ = testsupport::FreePort();
    // Tokens live 2.5 s, the least node-opcua allows, so a test sees renewals.
    server_ = std::make_unique<Subprocess>(std::vector<std::string>{
        TALLYWICK_NODE, dir + "/opcua_server.cjs", "--port", std::to_string(port_), "--pki", tmp_ + "/server",
        "--max-lifetime", "2500"});
    // Waits up to 60 s for the server to print "listening"; on timeout the server's stderr
    // explains why.
    ASSERT_TRUE(server_->WaitForOutput("listening", std::chrono::seconds(60))) << server_->err();
    url_ = "opc.tcp://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The server process goes first, since its certificates live under tmp_, which is removed
    // next.
    server_.reset();
    SetProtectScopeForTesting(std::nullopt);
    std::filesystem::remove_all(tmp_);
  }

  // Settings for the server's endpoint with this policy and mode, signing in
  // as `user` with an encrypted password.
  ClientSettings settingsFor(std::string_view policy, SecurityMode mode, const std::string& password) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    ClientSettings s;
    // The endpoint list is fetched first because the server certificate and the user-name token
    // policy come from it.
    auto eps = GetEndpoints(ctx, url_);
    EXPECT_TRUE(eps.ok()) << eps.error().text();
    // The expectation has already failed the test; the caller gets default settings.
    if (!eps.ok()) return s;
    s.endpoints = *eps;
    // If several endpoints match policy and mode, the last one's certificate wins. Within it, the
    // last user-name token wins.
    for (const auto& ep : *eps) {
      if (ep.securityPolicyUri != policy || ep.securityMode != mode) continue;
      s.serverCertificate = ep.serverCertificate;
      for (const auto& t : ep.userIdentityTokens) {
        if (t.tokenType == UserTokenType::kUserName) {
          s.tokenPolicyId = t.policyId;
          s.tokenSecurityPolicyUri = t.securityPolicyUri;
        }
      }
    }
    // An empty certificate here means no endpoint matched the policy and mode.
    EXPECT_FALSE(s.serverCertificate.empty()) << "no endpoint for " << policy;
    auto creds = MakeSelfSignedCredentials(tmp_ + "/client", "urn:tallywick:opcua-test");
    EXPECT_TRUE(creds.ok()) << creds.error().text();
    if (creds.ok()) s.credentials = *creds;
    s.endpointUrl = url_;
    s.applicationUri = "urn:tallywick:opcua-test";
    s.securityPolicyUri = std::string(policy);
    s.securityMode = mode;
    s.user = "operator";
    s.password = password;
    // Small chunks both ways, so messages take many of them.
    s.limits.receiveBufferSize = 8192;
    s.limits.sendBufferSize = 8192;
    return s;
  }

  std::string tmp_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<Subprocess> server_;
};

// Three policies; the first test runs each in both modes, giving six connections.
const std::string_view kPolicies[] = {kPolicyBasic256Sha256, kPolicyAes128Sha256RsaOaep, kPolicyAes256Sha256RsaPss};

TEST_F(OpcuaSecuredPeerTest, EveryPolicyAndModeReadsThroughRenewals) {
  std::vector<NodeId> many;
  for (int i = 0; i < 1000; ++i) {
    char id[32];
    // "%04d" pads to four digits, so i=7 gives "Many.0007" and i=999 gives "Many.0999".
    std::snprintf(id, sizeof id, "Many.%04d", i);
    many.push_back(NodeId::String(1, id));
  }
  for (std::string_view policy : kPolicies) {
    for (SecurityMode mode : {SecurityMode::kSign, SecurityMode::kSignAndEncrypt}) {
      std::string what = std::string(policy) + (mode == SecurityMode::kSign ? " Sign" : " SignAndEncrypt");
      // A fresh Client per policy and mode, built from settings queried anew from the server.
      Client client(settingsFor(policy, mode, "secret-1"));
      Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
      Error e = client.Connect(ctx);
      ASSERT_FALSE(e) << what << ": " << e.text();
      auto start = std::chrono::steady_clock::now();
      // Reads repeat every 400 ms until two token renewals have happened, with 2.5 s lifetimes.
      // Every read on either side of a renewal must succeed, and a failure reports how many
      // renewals preceded it. The loop is capped at 15 s.
      while (client.Renewals() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << what << ": no renewals";
        auto values = client.Read(ctx, many);
        ASSERT_TRUE(values.ok()) << what << " after " << client.Renewals() << " renewals: " << values.error().text();
        ASSERT_EQ(values->size(), 1000u) << what;
        // The last element reading "999" shows the many-chunk answer was reassembled completely
        // and in order.
        EXPECT_EQ(VariantText((*values)[999].value), "999") << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
      // Close returns an Error that converts to false on success.
      EXPECT_FALSE(client.Close(ctx)) << what;
    }
  }
}

// The server encrypts its open answer to our key: with 4096 bits that
// answer carries ExtraPaddingSize, and our signatures are 512 bytes.
TEST_F(OpcuaSecuredPeerTest, AClientKeyAbove2048BitsWorksUnderEveryPolicy) {
  // A 4096-bit key makes our signatures 512 bytes and makes the server's encrypted open answer
  // carry ExtraPaddingSize.
  auto big = MakeSelfSignedCertificate("urn:tallywick:opcua-test", "test-host", 4096);
  ASSERT_TRUE(big.ok()) << big.error().text();
  for (std::string_view policy : kPolicies) {
    ClientSettings s = settingsFor(policy, SecurityMode::kSignAndEncrypt, "secret-1");
    // Replaces the credentials settingsFor generated; the same large certificate serves every
    // policy.
    s.credentials = *big;
    Client client(s);
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
    Error e = client.Connect(ctx);
    ASSERT_FALSE(e) << policy << ": " << e.text();
    auto values = client.Read(ctx, {NodeId::String(1, "Scalar.Double")});
    ASSERT_TRUE(values.ok()) << policy << ": " << values.error().text();
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ(VariantText((*values)[0].value), "3.25") << policy;
    EXPECT_FALSE(client.Close(ctx)) << policy;
  }
}

TEST_F(OpcuaSecuredPeerTest, AWrongPasswordIsRefusedUnderEveryPolicy) {
  for (std::string_view policy : kPolicies) {
    // Only SignAndEncrypt is tried, with a password the server does not accept.
    Client client(settingsFor(policy, SecurityMode::kSignAndEncrypt, "not-the-password"));
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
    Error e = client.Connect(ctx);
    ASSERT_TRUE(e) << policy;
    // The status name is searched anywhere in the error text, since it can be wrapped in other
    // words.
    EXPECT_NE(e.text().find("BadUserAccessDenied"), std::string::npos) << policy << ": " << e.text();
  }
}

}  // namespace
}  // namespace tallywick::opcua
