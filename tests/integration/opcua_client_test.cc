// Our OPC UA client against an independent server: node-opcua, started by
// the tests on 127.0.0.1 (tests/opcua/opcua_server.cjs lists its nodes).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "protocols/opcua/client.h"
#include "protocols/opcua/status.h"
#include "protocols/opcua/status_names.h"
#include "protocols/opcua/value_text.h"
#include "support/opcua_peer.h"

#include "platform/posix/protect_posix.h"
#include "protocols/opcua/certificate.h"

namespace tallywick::opcua {
namespace {

using testsupport::OpcuaPeer;
using namespace std::chrono_literals;

// A node id that doesn't parse records a test failure but returns an empty NodeId, so the caller
// can still build its request.
NodeId Id(const char* text) {
  auto id = ParseNodeId(text);
  EXPECT_TRUE(id.ok()) << text;
  return id.ok() ? *id : NodeId{};
}

// Returns the first endpoint matching both policy and mode, or nullptr; the pointer points into
// eps and is only valid while that vector lives.
const EndpointDescription* Find(const std::vector<EndpointDescription>& eps, std::string_view policy,
                                SecurityMode mode) {
  for (const auto& ep : eps) {
    if (ep.securityPolicyUri == policy && ep.securityMode == mode) return &ep;
  }
  return nullptr;
}

// An empty policyId matches any policy of the given token type.
const UserTokenPolicy* Token(const EndpointDescription& ep, UserTokenType type, std::string_view policyId = "") {
  for (const auto& t : ep.userIdentityTokens) {
    if (t.tokenType == type && (policyId.empty() || t.policyId == policyId)) return &t;
  }
  return nullptr;
}

// Settings for the None endpoint, anonymous or with a user under the token
// policy `tokenPolicyId` (any user name policy when empty).
ClientSettings NoneSettings(const OpcuaPeer& peer, const std::string& user = "", const std::string& password = "",
                            const std::string& tokenPolicyId = "") {
  // The endpoints are fetched fresh for every set of settings, and the whole list is kept in the
  // settings next to the chosen endpoint.
  auto eps = GetEndpoints(Context::Background().WithTimeout(20s), peer.endpoint());
  EXPECT_TRUE(eps.ok()) << eps.error().text();
  ClientSettings s;
  s.endpointUrl = peer.endpoint();
  // On a failed fetch or a missing None endpoint the settings come back incomplete, so a later
  // Connect fails rather than the helper stopping the test.
  if (!eps.ok()) return s;
  s.endpoints = *eps;
  const EndpointDescription* ep = Find(*eps, kPolicyNone, SecurityMode::kNone);
  EXPECT_NE(ep, nullptr);
  if (!ep) return s;
  s.serverCertificate = ep->serverCertificate;
  const UserTokenPolicy* t = nullptr;
  // No user means the anonymous token; a named policy is taken as asked; otherwise the loop below
  // picks one.
  if (user.empty()) {
    t = Token(*ep, UserTokenType::kAnonymous);
  } else if (!tokenPolicyId.empty()) {
    t = Token(*ep, UserTokenType::kUserName, tokenPolicyId);
  } else {
    // The first user name policy whose password goes encrypted.
    for (const auto& p : ep->userIdentityTokens) {
      // A token policy with its own security policy other than None is the one under which the
      // password travels encrypted even on the None channel.
      if (p.tokenType == UserTokenType::kUserName && !p.securityPolicyUri.empty() && p.securityPolicyUri != kPolicyNone) {
        t = &p;
        break;
      }
    }
  }
  // The token's policy id and its security policy are copied together, since the client needs both
  // to build the identity token.
  EXPECT_NE(t, nullptr);
  if (t) {
    s.tokenPolicyId = t->policyId;
    s.tokenSecurityPolicyUri = t->securityPolicyUri;
  }
  s.user = user;
  s.password = password;
  return s;
}

class OpcuaClient : public ::testing::Test {
 protected:
  // One server is started for the whole suite and deleted after its last test; tests that stop a
  // server or need other server options start their own.
  static void SetUpTestSuite() { peer_ = new OpcuaPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // Checked in every test, so a server that failed to start fails each test with its error
    // instead of a null dereference or a hang.
    ASSERT_TRUE(peer_->error.empty()) << peer_->error;
  }
  static OpcuaPeer* peer_;
};
OpcuaPeer* OpcuaClient::peer_ = nullptr;

TEST_F(OpcuaClient, ListsEndpointsOfEverySecurity) {
  auto eps = GetEndpoints(Context::Background().WithTimeout(20s), peer_->endpoint());
  ASSERT_TRUE(eps.ok()) << eps.error().text();
  // The None endpoint must offer anonymous sign-in and carry the server's application name.
  const EndpointDescription* none = Find(*eps, kPolicyNone, SecurityMode::kNone);
  ASSERT_NE(none, nullptr);
  EXPECT_NE(Token(*none, UserTokenType::kAnonymous), nullptr);
  EXPECT_EQ(none->server.applicationName.text, "Tallywick test server");
  // Each of the three secured policies must be offered in both Sign and SignAndEncrypt, with the
  // peer's own certificate and a user name token.
  for (std::string_view policy : {kPolicyBasic256Sha256, kPolicyAes256Sha256RsaPss, kPolicyAes128Sha256RsaOaep}) {
    for (SecurityMode mode : {SecurityMode::kSign, SecurityMode::kSignAndEncrypt}) {
      const EndpointDescription* ep = Find(*eps, policy, mode);
      ASSERT_NE(ep, nullptr) << policy;
      EXPECT_EQ(ep->serverCertificate, peer_->certificate()) << policy;
      EXPECT_NE(Token(*ep, UserTokenType::kUserName), nullptr) << policy;
    }
  }
}

// All nineteen scalar nodes are read in one request; results are matched to cases by index, so the
// client must return values in request order.
TEST_F(OpcuaClient, ReadsEveryScalarType) {
  Client c(NoneSettings(*peer_));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  struct Case {
    const char* node;
    uint8_t type;
    const char* text;
  } cases[] = {
      {"ns=1;s=Scalar.Boolean", kBoolean, "true"},
      {"ns=1;s=Scalar.SByte", kSByte, "-12"},
      {"ns=1;s=Scalar.Byte", kByte, "200"},
      {"ns=1;s=Scalar.Int16", kInt16, "-1234"},
      {"ns=1;s=Scalar.UInt16", kUInt16, "54321"},
      {"ns=1;s=Scalar.Int32", kInt32, "-123456789"},
      {"ns=1;s=Scalar.UInt32", kUInt32, "3000000000"},
      {"ns=1;s=Scalar.Int64", kInt64, "-2"},
      {"ns=1;s=Scalar.UInt64", kUInt64, "4294967298"},
      {"ns=1;s=Scalar.Float", kFloat, "1.5"},
      {"ns=1;s=Scalar.Double", kDouble, "3.25"},
      {"ns=1;s=Scalar.String", kString, "Line 1 running"},
      {"ns=1;s=Scalar.DateTime", kDateTime, "2024-01-02T03:04:05Z"},
      {"ns=1;s=Scalar.Guid", kGuid, "09087e75-8e5e-499b-954f-f2a9603db28a"},
      {"ns=1;s=Scalar.ByteString", kByteString, "AQID"},
      {"ns=1;s=Scalar.NodeId", kNodeId, "ns=1;s=Target"},
      {"ns=1;s=Scalar.StatusCode", kStatusCode, "0x80340000"},
      {"ns=1;s=Scalar.QualifiedName", kQualifiedName, "1:Q"},
      {"ns=1;s=Scalar.LocalizedText", kLocalizedText, "Hello"},
  };
  std::vector<NodeId> ids;
  for (const auto& k : cases) ids.push_back(Id(k.node));
  auto values = c.Read(Context::Background().WithTimeout(10s), ids);
  ASSERT_TRUE(values.ok()) << values.error().text();
  ASSERT_EQ(values->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const DataValue& v = (*values)[i];
    // Status 0 is Good; statusName makes a failure readable.
    EXPECT_EQ(v.status, 0u) << cases[i].node << ": " << statusName(v.status);
    EXPECT_EQ(v.value.type, cases[i].type) << cases[i].node;
    EXPECT_FALSE(v.value.isArray) << cases[i].node;
    EXPECT_EQ(VariantText(v.value), cases[i].text) << cases[i].node;
    // Timestamps were not asked for.
    EXPECT_EQ(v.sourceTimestamp, 0) << cases[i].node;
    EXPECT_EQ(v.serverTimestamp, 0) << cases[i].node;
  }
  EXPECT_FALSE(c.Close(Context::Background().WithTimeout(5s)));
}

// One request mixes good and bad nodes: the read as a whole succeeds and each failure shows only
// in its own status.
TEST_F(OpcuaClient, ReadsArraysUnknownNodesAndUncertainValues) {
  Client c(NoneSettings(*peer_));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  auto values = c.Read(Context::Background().WithTimeout(10s),
                       {Id("ns=1;s=Array.Double"), Id("ns=1;s=Matrix.Int32"), Id("ns=1;s=NoSuchNode"),
                        Id("ns=1;s=Uncertain"), Id("ns=7;i=1"), Id("i=2258")});
  ASSERT_TRUE(values.ok()) << values.error().text();
  ASSERT_EQ(values->size(), 6u);
  const auto& v = *values;
  EXPECT_TRUE(v[0].value.isArray);
  EXPECT_EQ(v[0].value.type, kDouble);
  EXPECT_EQ(VariantText(v[0].value), "[1.5, 2.5, 3.5]");
  // A one-dimensional array carries no dimensions; the 2×3 matrix below carries {2, 3} with its
  // six values in one flat list.
  EXPECT_TRUE(v[0].value.dimensions.empty());
  EXPECT_TRUE(v[1].value.isArray);
  EXPECT_EQ(v[1].value.dimensions, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(v[1].value.values.size(), 6u);
  EXPECT_EQ(v[2].status, kBadNodeIdUnknown);
  EXPECT_TRUE(v[2].value.empty());
  EXPECT_TRUE(isUncertain(v[3].status)) << statusName(v[3].status);
  EXPECT_EQ(statusName(v[3].status), "UncertainInitialValue");
  // An id in an unknown namespace is refused per node like a missing node, not as a request
  // failure.
  EXPECT_EQ(v[4].status, kBadNodeIdUnknown);
  EXPECT_EQ(v[5].value.type, kDateTime);  // the server's current time
}

TEST_F(OpcuaClient, SignsInWithAUserNameAndRefusesAWrongPassword) {
  {
    // The right password signs in and reads; the client is left to its destructor at the end of
    // the block.
    Client c(NoneSettings(*peer_, "operator", "secret-1"));
    ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
    auto v = c.Read(Context::Background().WithTimeout(10s), {Id("ns=1;s=Scalar.Int32")});
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(VariantText((*v)[0].value), "-123456789");
  }
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"operator", "secret-2"}, {"operator", ""}, {"nobody", "secret-1"}};
  // Each refused pair must give BadUserAccessDenied, name it in the text and leave the client
  // unconnected.
  for (const auto& k : refused) {
    Client c(NoneSettings(*peer_, k.user, k.password));
    Error e = c.Connect(Context::Background().WithTimeout(20s));
    ASSERT_TRUE(e) << k.user << "/" << k.password;
    EXPECT_EQ(statusOf(e), kBadUserAccessDenied) << e.text();
    EXPECT_NE(e.text().find("BadUserAccessDenied"), std::string::npos) << e.text();
    EXPECT_FALSE(c.Connected());
  }
}

TEST_F(OpcuaClient, KeepsPasswordsOffTheWireAndRefusesAChangedEndpointList) {
  // The server's "username_clear" policy would take the password readable
  // over a channel without security: refused before it is sent.
  {
    // The named token policy is picked on purpose, so the refusal comes from the client's own
    // check.
    Client c(NoneSettings(*peer_, "operator", "secret-1", "username_clear"));
    Error e = c.Connect(Context::Background().WithTimeout(20s));
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("the server would get the password unencrypted"), std::string::npos) << e.text();
    EXPECT_FALSE(c.Connected());
  }
  // A list that differs from what the server describes at sign-in, as one
  // changed on the way would.
  struct Case {
    const char* what;
    std::function<void(EndpointDescription&)> change;
  } cases[] = {
      {"a security level", [](EndpointDescription& ep) { ep.securityLevel = 200; }},
      {"a token policy's security", [](EndpointDescription& ep) {
         for (auto& t : ep.userIdentityTokens) t.securityPolicyUri = std::string(kPolicyNone);
       }},
  };
  // Each change is made to the client's copy of the endpoint list only, so the server's
  // description at sign-in no longer matches it and Connect must refuse.
  for (const Case& k : cases) {
    ClientSettings s = NoneSettings(*peer_);
    ASSERT_FALSE(s.endpoints.empty());
    k.change(s.endpoints.back());
    Client c(s);
    Error e = c.Connect(Context::Background().WithTimeout(20s));
    ASSERT_TRUE(e) << k.what;
    EXPECT_NE(e.text().find("other endpoints at sign-in than it listed before"), std::string::npos) << e.text();
    EXPECT_FALSE(c.Connected());
  }
}

TEST_F(OpcuaClient, BrowsesAThousandChildrenThroughContinuationPoints) {
  Client c(NoneSettings(*peer_));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  Context ctx = Context::Background().WithTimeout(20s);
  BrowseDescription d;
  d.node = Id("ns=1;s=Many");
  d.nodeClassMask = 3;
  // At most 300 references per answer: 1000 children take 300, 300, 300 and 100, which is the four
  // rounds checked below.
  auto r = c.Browse(ctx, d, 300);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<std::string> names;
  int rounds = 1;
  while (true) {
    ASSERT_EQ(r->status, 0u) << statusName(r->status);
    ASSERT_LE(r->references.size(), 300u);
    for (const auto& ref : r->references) {
      EXPECT_EQ(ref.nodeClass, NodeClass::kVariable);
      // Each child's node id is the string id formed from its browse name in namespace 1.
      EXPECT_EQ(FormatNodeId(ref.nodeId.node), "ns=1;s=" + ref.browseName.name);
      names.push_back(ref.browseName.name);
    }
    // An empty continuation point marks the last answer; any other is passed to BrowseNext for the
    // next part.
    if (r->continuationPoint.empty()) break;
    r = c.BrowseNext(ctx, r->continuationPoint);
    ASSERT_TRUE(r.ok()) << r.error().text();
    rounds++;
  }
  EXPECT_EQ(rounds, 4);
  ASSERT_EQ(names.size(), 1000u);
  EXPECT_EQ(names.front(), "Many.0000");
  EXPECT_EQ(names.back(), "Many.0999");

  // A released point is forgotten by the server.
  auto first = c.Browse(ctx, d, 100);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_FALSE(first->continuationPoint.empty());
  EXPECT_FALSE(c.Release(ctx, first->continuationPoint));
  // BrowseNext itself succeeds; the forgotten point shows only in the result's status.
  auto after = c.BrowseNext(ctx, first->continuationPoint);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(statusName(after->status), "BadContinuationPointInvalid");
  // The session still works.
  EXPECT_TRUE(c.Read(ctx, {Id("i=2258")}).ok());
}

// Four threads share one client and session: even ones read, odd ones browse, fifteen times each,
// for sixty requests in all.
TEST_F(OpcuaClient, ServesSeveralThreadsOnOneSession) {
  Client c(NoneSettings(*peer_));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  // The counter is atomic because every thread writes it; failures are counted rather than
  // asserted inside the threads.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; i++) {
        Context ctx = Context::Background().WithTimeout(10s);
        if (t % 2 == 0) {
          auto v = c.Read(ctx, {Id("ns=1;s=Scalar.Int16"), Id("ns=1;s=Scalar.String")});
          if (!v.ok() || v->size() != 2 || VariantText((*v)[0].value) != "-1234") failures++;
        } else {
          BrowseDescription d;
          d.node = Id("i=85");
          auto r = c.Browse(ctx, d, 500);
          if (!r.ok() || r->references.empty()) failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(OpcuaClient, EndsAtTheCallersDeadlineAndAfterCancel) {
  Client c(NoneSettings(*peer_));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  // A zero timeout is already past when Read starts, so it must fail with the deadline error.
  Context expired = Context::Background().WithTimeout(0ms);
  auto v = c.Read(expired, {Id("i=2258")});
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrDeadlineExceeded())) << v.error().text();

  // After Cancel the next read fails and the client reports itself unconnected.
  c.Cancel();
  auto after = c.Read(Context::Background().WithTimeout(5s), {Id("i=2258")});
  ASSERT_FALSE(after.ok());
  EXPECT_FALSE(c.Connected());
  // A closed client can connect again.
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  EXPECT_TRUE(c.Read(Context::Background().WithTimeout(5s), {Id("i=2258")}).ok());
  EXPECT_FALSE(c.Close(Context::Background().WithTimeout(5s)));
  EXPECT_FALSE(c.Read(Context::Background().WithTimeout(5s), {Id("i=2258")}).ok());
}

// This test shuts its server down, so it starts its own instead of the shared one.
TEST(OpcuaServerGone, ReadFailsWhenTheServerClosesTheChannel) {
  OpcuaPeer peer;
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  Client c(NoneSettings(peer));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  ASSERT_TRUE(c.Read(Context::Background().WithTimeout(5s), {Id("i=2258")}).ok());
  peer.Shutdown();
  auto start = std::chrono::steady_clock::now();
  auto v = c.Read(Context::Background().WithTimeout(10s), {Id("i=2258")});
  ASSERT_FALSE(v.ok());
  // The failure must come from the closed channel well before the 10 s deadline, and not as a
  // deadline error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "it should not wait for the deadline";
  EXPECT_FALSE(v.error().Is(ErrDeadlineExceeded())) << v.error().text();
  EXPECT_FALSE(c.Connected());
  // GetEndpoints failing confirms the server is really gone.
  EXPECT_FALSE(GetEndpoints(Context::Background().WithTimeout(5s), peer.endpoint()).ok());
}

TEST(OpcuaReadLimit, ReadsEveryNodeFromAServerThatTakesFewerPerRequest) {
  // node-opcua refuses reads above its MaxNodesPerRead with BadTooManyOperations.
  OpcuaPeer peer({"--max-nodes-per-read", "101"}, 0);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  Client c(NoneSettings(peer));
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  std::vector<NodeId> nodes;
  for (int i = 0; i < 250; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "Many.%04d", i);
    nodes.push_back(NodeId::String(1, name));
  }
  // Two full reads check that a second read after the first split also returns every node.
  for (int round = 0; round < 2; round++) {
    auto v = c.Read(Context::Background().WithTimeout(20s), nodes);
    ASSERT_TRUE(v.ok()) << "read " << round << ": " << v.error().text();
    ASSERT_EQ(v->size(), nodes.size());
    // The node named with index i holds i, so each value also shows that results stay in request
    // order across the split.
    for (size_t i = 0; i < v->size(); i++) EXPECT_EQ(VariantText((*v)[i].value), std::to_string(i)) << i;
  }
  EXPECT_FALSE(c.Close(Context::Background().WithTimeout(10s)));
}

TEST(OpcuaRenewal, RenewsTheTokenBeforeItsLifetimeEnds) {
  OpcuaPeer peer(2500);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  ClientSettings s = NoneSettings(peer);
  // A 2.5 s lifetime over about 7 s of reads, one every 250 ms, must lead to at least two renewals
  // while every read keeps succeeding.
  s.requestedLifetimeMs = 2500;
  Client c(s);
  ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
  auto until = std::chrono::steady_clock::now() + 7s;
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto v = c.Read(Context::Background().WithTimeout(5s), {Id("ns=1;s=Scalar.Double")});
    ASSERT_TRUE(v.ok()) << "read " << reads << ": " << v.error().text();
    EXPECT_EQ(VariantText((*v)[0].value), "3.25");
    reads++;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(c.Renewals(), 2);
}

// The secured policies in both modes.
struct Security {
  std::string_view policy;
  SecurityMode mode;
};

// The secured tests use the suite's shared server, once per policy and mode.
class OpcuaSecured : public OpcuaClient, public ::testing::WithParamInterface<Security> {};

TEST_P(OpcuaSecured, ReadsAndSignsInOverASecuredChannel) {
  const Security sec = GetParam();
  std::string dir = testsupport::MakeTempDir("opcua-client-pki");
  // The key is protected with a test key of its own, never the account's.
  SetProtectScopeForTesting(ProtectScope{dir + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
  struct ScopeReset {
    // The destructor clears the test scope on every way out of the test, including a failed ASSERT
    // returning early.
    ~ScopeReset() { SetProtectScopeForTesting(std::nullopt); }
  } scopeReset;
  auto creds = MakeSelfSignedCredentials(dir, "urn:tallywick:test-client");
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  // Building the channel crypto first shows that this policy and mode work with these credentials
  // and the server's certificate, before any connection is tried.
  auto probe = ChannelCrypto::Make(sec.policy, sec.mode, *creds, peer_->certificate());
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  auto eps = GetEndpoints(Context::Background().WithTimeout(20s), peer_->endpoint());
  ASSERT_TRUE(eps.ok()) << eps.error().text();
  const EndpointDescription* ep = Find(*eps, sec.policy, sec.mode);
  ASSERT_NE(ep, nullptr);
  ClientSettings s;
  s.endpointUrl = peer_->endpoint();
  s.endpoints = *eps;
  s.applicationUri = "urn:tallywick:test-client";
  s.applicationName = "Tallywick test client";
  s.credentials = *creds;
  s.securityPolicyUri = std::string(sec.policy);
  s.securityMode = sec.mode;
  s.serverCertificate = ep->serverCertificate;
  // The first sign-in is anonymous over the secured channel.
  const UserTokenPolicy* anon = Token(*ep, UserTokenType::kAnonymous);
  ASSERT_NE(anon, nullptr);
  s.tokenPolicyId = anon->policyId;
  s.tokenSecurityPolicyUri = anon->securityPolicyUri;
  {
    Client c(s);
    ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(20s)));
    auto v = c.Read(Context::Background().WithTimeout(10s), {Id("ns=1;s=Scalar.String")});
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(VariantText((*v)[0].value), "Line 1 running");
    // Sessions left open count against the shared server's limit.
    EXPECT_FALSE(c.Close(Context::Background().WithTimeout(10s)));
  }
  // A user name, its password encrypted for the token policy.
  const UserTokenPolicy* user = Token(*ep, UserTokenType::kUserName);
  ASSERT_NE(user, nullptr);
  s.tokenPolicyId = user->policyId;
  s.tokenSecurityPolicyUri = user->securityPolicyUri;
  s.user = "viewer";
  // viewer with secret-2 must sign in and close; the wrong password must give BadUserAccessDenied.
  for (const char* password : {"secret-2", "wrong"}) {
    s.password = password;
    Client c(s);
    Error e = c.Connect(Context::Background().WithTimeout(20s));
    if (std::string_view(password) == "secret-2") {
      EXPECT_FALSE(e) << e.text();
      EXPECT_FALSE(c.Close(Context::Background().WithTimeout(10s)));
    } else {
      EXPECT_EQ(statusOf(e), kBadUserAccessDenied) << e.text();
    }
  }
  // A server whose certificate is not the one we were given fails the checks.
  s.serverCertificate = creds->certificate;
  Client wrong(s);
  EXPECT_TRUE(wrong.Connect(Context::Background().WithTimeout(20s)));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    PolicyAndMode, OpcuaSecured,
    ::testing::Values(Security{kPolicyBasic256Sha256, SecurityMode::kSign},
                      Security{kPolicyBasic256Sha256, SecurityMode::kSignAndEncrypt},
                      Security{kPolicyAes256Sha256RsaPss, SecurityMode::kSign},
                      Security{kPolicyAes256Sha256RsaPss, SecurityMode::kSignAndEncrypt},
                      Security{kPolicyAes128Sha256RsaOaep, SecurityMode::kSign},
                      Security{kPolicyAes128Sha256RsaOaep, SecurityMode::kSignAndEncrypt}),
    [](const ::testing::TestParamInfo<Security>& info) {
      // The test name is the policy URI with kPolicyPrefix cut off, followed by _Sign or
      // _SignAndEncrypt.
      std::string name(info.param.policy.substr(kPolicyPrefix.size()));
      name += info.param.mode == SecurityMode::kSign ? "_Sign" : "_SignAndEncrypt";
      return name;
    });

}  // namespace
}  // namespace tallywick::opcua
