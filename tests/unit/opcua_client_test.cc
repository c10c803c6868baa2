// The OPC UA client's session handling against a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "protocols/opcua/certificate.h"
#include "protocols/opcua/client.h"
#include "protocols/opcua/status.h"
#include "support/opcua_script_server.h"

namespace tallywick::opcua {
namespace {

using testsupport::OpcuaChunk;
using testsupport::OpcuaChunkIn;
using testsupport::OpcuaReply;
using testsupport::OpcuaResponseStart;
using testsupport::ScriptedOpcuaServer;
using namespace std::chrono_literals;

// Writes one endpoint description in the field order the client's decoder reads. Fields these
// tests don't use get null strings, a zero or a -1 array count. Each user token policy takes five
// fields.
void EncodeEndpoint(Encoder& e, const EndpointDescription& ep) {
  e.String(ep.endpointUrl);
  e.String(ep.server.applicationUri);
  e.NullString();  // product URI
  e.Localized(ep.server.applicationName);
  e.UInt32(0);     // server
  e.NullString();  // gateway
  e.NullString();  // discovery profile
  e.Int32(-1);     // discovery URLs
  e.String(ep.serverCertificate);
  e.UInt32(static_cast<uint32_t>(ep.securityMode));
  e.String(ep.securityPolicyUri);
  e.Int32(static_cast<int32_t>(ep.userIdentityTokens.size()));
  for (const auto& t : ep.userIdentityTokens) {
    e.String(t.policyId);
    e.UInt32(static_cast<uint32_t>(t.tokenType));
    e.String(t.issuedTokenType);
    e.String(t.issuerEndpointUrl);
    e.String(t.securityPolicyUri);
  }
  e.String(ep.transportProfileUri);
  e.Byte(ep.securityLevel);
}

// Builds a create-session answer carrying the given endpoints and server certificate, both empty
// by default. The encoded body follows the response start made by OpcuaResponseStart.
std::string CreateSessionAnswer(const std::vector<EndpointDescription>& endpoints = {},
                                const std::string& certificate = "") {
  Encoder e;
  e.Node(NodeId::Numeric(1, 5));  // session id
  e.Node(NodeId::Numeric(1, 6));  // authentication token
  e.Double(600000);
  e.String(std::string(32, 'n'));
  e.String(certificate);
  e.Int32(static_cast<int32_t>(endpoints.size()));
  for (const auto& ep : endpoints) EncodeEndpoint(e, ep);
  e.Int32(-1);     // software certificates
  e.NullString();  // signature algorithm
  e.NullString();  // signature
  e.UInt32(0);
  return OpcuaResponseStart(464) + e.bytes();
}

// A bare response start whose status is code, used to answer a request with a failure.
std::string Fault(uint32_t code) { return OpcuaResponseStart(397, code); }

// The chunks a server got, as "type:service".
std::vector<std::string> Seen(const ScriptedOpcuaServer& server) {
  // A zero service type, as on HEL, leaves only the chunk type.
  std::vector<std::string> seen;
  for (const auto& ch : server.chunks()) {
    seen.push_back(ch.type + (ch.serviceType ? ":" + std::to_string(ch.serviceType) : ""));
  }
  return seen;
}

TEST(OpcuaClientSession, ARefusedSignInClosesItsSessionAndChannel) {
  std::atomic<uint32_t> seq{102};
  // Sequence numbers start at 102 because the opening's answer used 101. The sign-in is refused
  // with kBadIdentityTokenRejected. Requests the switch doesn't list get no answer, and a CLO also
  // closes the connection.
  ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([&](const OpcuaChunkIn& in, int) -> OpcuaReply {
    std::string body;
    switch (in.serviceType) {
      case kCreateSessionRequest: body = CreateSessionAnswer(); break;
      case kActivateSessionRequest: body = Fault(kBadIdentityTokenRejected); break;
      case kCloseSessionRequest: body = OpcuaResponseStart(476); break;
      default: return {{}, in.type == "CLO"};
    }
    return {OpcuaChunk("MSG", 'F', 7, 1, seq++, in.requestId, body), false};
  }));
  ClientSettings s;
  s.endpointUrl = server.endpoint();
  s.tokenPolicyId = "anonymous";
  Client c(s);
  Error e = c.Connect(Context::Background().WithTimeout(5s));
  // An Error converts to true when it holds a failure.
  ASSERT_TRUE(e);
  EXPECT_EQ(statusOf(e), kBadIdentityTokenRejected) << e.text();
  EXPECT_FALSE(c.Connected());
  // The closing chunks may still be on their way to the server's thread.
  server.WaitForChunks(6);
  // After the refusal the list still ends with one more request and a CLO, which close the session
  // and then the channel.
  EXPECT_EQ(Seen(server), (std::vector<std::string>{"HEL", "OPN:446", "MSG:461", "MSG:467", "MSG:473", "CLO:452"}));
}

// No session is ever made: Read fails with an error naming that, Close returns no error, and
// Connect to that address returns an error.
TEST(OpcuaClientSession, CallsWithoutASessionFailPlainly) {
  ClientSettings s;
  s.endpointUrl = "opc.tcp://127.0.0.1:1";
  Client c(s);
  auto r = c.Read(Context::Background().WithTimeout(1s), {NodeId::Numeric(0, 2258)});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("no session"), std::string::npos);
  EXPECT_FALSE(c.Close(Context::Background()));
  EXPECT_TRUE(c.Connect(Context::Background().WithTimeout(2s)));
}

}  // namespace
}  // namespace tallywick::opcua

namespace tallywick::opcua {
namespace {

// A server that creates and activates sessions and answers reads with
// `read`; it keeps every request's service type.
OpcuaReply SessionServer(const OpcuaChunkIn& in, std::atomic<uint32_t>& seq, const std::string& createAnswer,
                         const std::function<std::string(const OpcuaChunkIn&)>& read = nullptr) {
  // read must be set whenever a read request can arrive, since calling an empty std::function
  // throws. The activation answer carries a 32-byte string and two -1 array counts. Unlisted
  // service types get no answer, and a CLO also closes the connection.
  std::string body;
  switch (in.serviceType) {
    case kCreateSessionRequest: body = createAnswer; break;
    case kActivateSessionRequest: {
      Encoder e;
      e.String(std::string(32, 'm'));
      e.Int32(-1);
      e.Int32(-1);
      body = OpcuaResponseStart(470) + e.bytes();
      break;
    }
    case kCloseSessionRequest: body = OpcuaResponseStart(476); break;
    case kReadRequest: body = read(in); break;
    default: return {{}, in.type == "CLO"};
  }
  return {OpcuaChunk("MSG", 'F', 7, 1, seq++, in.requestId, body), false};
}

// One endpoint with no security and two token policies: anonymous with no policy, and username
// with Basic256Sha256. The username policy sits at index 1, the entry a case below alters.
std::vector<EndpointDescription> NoneEndpoints(const std::string& url, const std::string& certificate) {
  EndpointDescription ep;
  ep.endpointUrl = url;
  ep.serverCertificate = certificate;
  ep.securityMode = SecurityMode::kNone;
  ep.securityPolicyUri = std::string(kPolicyNone);
  ep.userIdentityTokens = {{"anonymous", UserTokenType::kAnonymous, "", "", ""},
                           {"username", UserTokenType::kUserName, "", "", std::string(kPolicyBasic256Sha256)}};
  ep.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
  return {ep};
}

// Each refused setting would leave the password unencrypted: an empty token policy falls back on
// the endpoint's None, None is given outright, or the channel only signs. The client must refuse
// before connecting at all, so the server records no chunk.
TEST(OpcuaClientSession, NeverSendsAPasswordReadable) {
  // Refused before anything is sent: the token's policy is None (or the
  // endpoint's, which is None) and the channel doesn't encrypt.
  struct Refused {
    SecurityMode mode;
    std::string_view policy;
    std::string_view tokenPolicy;
  } refused[] = {
      {SecurityMode::kNone, kPolicyNone, ""},
      {SecurityMode::kNone, kPolicyNone, kPolicyNone},
      {SecurityMode::kSign, kPolicyBasic256Sha256, kPolicyNone},
  };
  for (const Refused& r : refused) {
    std::atomic<uint32_t> seq{102};
    ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening(
        [&](const OpcuaChunkIn& in, int) { return SessionServer(in, seq, CreateSessionAnswer()); }));
    ClientSettings s;
    s.endpointUrl = server.endpoint();
    s.securityMode = r.mode;
    s.securityPolicyUri = std::string(r.policy);
    s.tokenPolicyId = "username";
    s.tokenSecurityPolicyUri = std::string(r.tokenPolicy);
    s.user = "operator";
    s.password = "secret-password";
    Client c(s);
    Error e = c.Connect(Context::Background().WithTimeout(5s));
    ASSERT_TRUE(e) << r.tokenPolicy;
    EXPECT_NE(e.text().find("the server would get the password unencrypted"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("give the user name token policy a security policy"), std::string::npos) << e.text();
    EXPECT_TRUE(server.chunks().empty()) << "nothing may reach the server";
  }

  // Over a channel without security a token policy with one encrypts the
  // password to the server's certificate.
  auto serverKeys = MakeSelfSignedCertificate("urn:test:server", "test-host", 2048);
  ASSERT_TRUE(serverKeys.ok()) << serverKeys.error().text();
  std::atomic<uint32_t> seq{102};
  std::vector<EndpointDescription> endpoints;
  // The lambda reads endpoints by reference. Filling the list after the server starts, once its
  // endpoint URL is known, still reaches the create-session answer.
  ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([&](const OpcuaChunkIn& in, int) {
    return SessionServer(in, seq, CreateSessionAnswer(endpoints, serverKeys->certificate));
  }));
  endpoints = NoneEndpoints(server.endpoint(), serverKeys->certificate);
  ClientSettings s;
  s.endpointUrl = server.endpoint();
  // The client is given the same certificate and endpoint list that the server returns, so the
  // sign-in goes ahead.
  s.serverCertificate = serverKeys->certificate;
  s.endpoints = endpoints;
  s.tokenPolicyId = "username";
  s.tokenSecurityPolicyUri = std::string(kPolicyBasic256Sha256);
  s.user = "operator";
  s.password = "secret-password";
  Client c(s);
  Error e = c.Connect(Context::Background().WithTimeout(5s));
  ASSERT_FALSE(e) << e.text();
  bool activated = false;
  // No chunk may carry the password as plain text, and the activation request must name the
  // RSA-OAEP encryption URI.
  for (const auto& ch : server.chunks()) {
    EXPECT_EQ(ch.raw.find("secret-password"), std::string::npos) << ch.type << ":" << ch.serviceType;
    if (ch.serviceType == kActivateSessionRequest) {
      activated = true;
      EXPECT_NE(ch.raw.find("http://www.w3.org/2001/04/xmlenc#rsa-oaep"), std::string::npos);
    }
  }
  EXPECT_TRUE(activated);
}

// The client is given an endpoint list, and the server returns its own list in the create-session
// answer. Any difference, whether in a token policy, a security level or a missing list, ends the
// connect before sign-in.
TEST(OpcuaClientSession, EndpointsChangedOnTheWayCloseTheSession) {
  struct Case {
    const char* what;
    std::function<void(std::vector<EndpointDescription>&)> change;  // to the list the client was given
    bool connects;
  } cases[] = {
      {"the same list", [](auto&) {}, true},
      {"the password's token policy turned to None",
       [](auto& v) { v[0].userIdentityTokens[1].securityPolicyUri = std::string(kPolicyNone); }, false},
      {"a security level raised", [](auto& v) { v[0].securityLevel = 9; }, false},
      {"no list given", [](auto& v) { v.clear(); }, false},
  };
  for (const Case& k : cases) {
    std::atomic<uint32_t> seq{102};
    std::vector<EndpointDescription> endpoints;
    ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening(
        [&](const OpcuaChunkIn& in, int) { return SessionServer(in, seq, CreateSessionAnswer(endpoints)); }));
    endpoints = NoneEndpoints(server.endpoint(), "");
    ClientSettings s;
    s.endpointUrl = server.endpoint();
    s.endpoints = endpoints;
    // change alters only the client's copy, so the server still answers with the unchanged list.
    k.change(s.endpoints);
    s.tokenPolicyId = "anonymous";
    Client c(s);
    Error e = c.Connect(Context::Background().WithTimeout(5s));
    EXPECT_EQ(!e, k.connects) << k.what << ": " << e.text();
    if (k.connects) {
      EXPECT_TRUE(c.Connected()) << k.what;
      // Close returns no error once a session exists.
      EXPECT_FALSE(c.Close(Context::Background().WithTimeout(5s))) << k.what;
      continue;
    }
    EXPECT_NE(e.text().find("other endpoints at sign-in than it listed before"), std::string::npos) << e.text();
    EXPECT_FALSE(c.Connected()) << k.what;
    // No sign-in: the session is closed, then the channel.
    server.WaitForChunks(5);
    EXPECT_EQ(Seen(server), (std::vector<std::string>{"HEL", "OPN:446", "MSG:461", "MSG:473", "CLO:452"})) << k.what;
  }
}

// The nodes of a Read request, decoded from its chunk.
std::vector<NodeId> ReadNodes(const OpcuaChunkIn& in) {
  // Skips the 24 bytes of message, security and sequence headers, then reads past each request
  // header field in order, so the decoder lands on the node array. Each entry's attribute, index
  // range and encoding are read and dropped. d.ok() confirms that no read ran past the data.
  Decoder d(std::string_view(in.raw).substr(24));  // message, security and sequence headers
  d.Node();                                        // type
  d.Node();                                        // authentication token
  d.DateTime();
  d.UInt32();
  d.UInt32();
  d.String();
  d.UInt32();
  d.Extension();
  d.Double();  // max age
  d.UInt32();  // timestamps
  std::vector<NodeId> nodes(static_cast<size_t>(d.Int32()));
  for (auto& n : nodes) {
    n = d.Node();
    d.UInt32();
    d.String();
    d.Qualified();
  }
  EXPECT_TRUE(d.ok()) << d.error().text();
  return nodes;
}

// Reads 250 nodes twice per case and records the size of each read request. With a published
// limit, the first read starts with a one-node request for the limit, then sends 101 + 101 + 48 =
// 250, and the second read reuses that limit. Without one, 250 and 125 are refused and 62 is
// taken, giving 62 * 4 + 2 = 250, and 62 is also kept for the second read.
TEST(OpcuaClientSession, ReadsInBatchesTheServerTakes) {
  // Requests for more than 101 nodes are refused with kBadTooManyOperations.
  constexpr size_t kServerLimit = 101;
  struct Case {
    const char* what;
    bool publishesLimit;  // answers MaxNodesPerRead, else BadNodeIdUnknown for it
    std::vector<size_t> firstRead;  // request sizes of the first 250-node read, limit read included
    std::vector<size_t> secondRead;
    bool dropsOne = false;  // the second request of a read answers one value less
  } cases[] = {
      {"a published limit", true, {1, 101, 101, 48}, {101, 101, 48}},
      // Found by halving after the refusals, then kept for the session.
      {"a limit found by refusals", false, {1, 250, 125, 62, 62, 62, 62, 2}, {62, 62, 62, 62, 2}},
      // Values that can't be matched to their nodes fail the read.
      {"a short answer", true, {1, 101, 101}, {101, 101}, true},
  };
  for (const Case& k : cases) {
    std::atomic<uint32_t> seq{102};
    std::vector<EndpointDescription> endpoints;
    std::mutex mu;
    std::vector<size_t> sizes;
    // Runs on the server's thread, hence the mutex around sizes. Node 11705 is answered with
    // kServerLimit, or with kBadNodeIdUnknown when the case publishes no limit. Every other node
    // is answered with its own number, so value order can be checked across batches.
    auto read = [&](const OpcuaChunkIn& in) {
      std::vector<NodeId> nodes = ReadNodes(in);
      {
        std::lock_guard lock(mu);
        sizes.push_back(nodes.size());
      }
      if (nodes.size() > kServerLimit) return OpcuaResponseStart(634, kBadTooManyOperations);
      // Only the first request of a read starts at node 5000, so the second request loses its last
      // value, and the one-node limit request is never cut.
      if (k.dropsOne && nodes.size() > 1 && nodes[0].numeric != 5000) nodes.pop_back();
      Encoder e;
      e.Int32(static_cast<int32_t>(nodes.size()));
      for (const NodeId& n : nodes) {
        DataValue v;
        if (n.numeric == 11705 && !k.publishesLimit) {
          v.status = kBadNodeIdUnknown;
        } else {
          v.hasValue = true;
          v.value = Variant{kUInt32, false, {uint64_t{n.numeric == 11705 ? kServerLimit : n.numeric}}, {}};
        }
        e.DataValueValue(v);
      }
      e.Int32(-1);
      return OpcuaResponseStart(634) + e.bytes();
    };
    ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening(
        [&](const OpcuaChunkIn& in, int) { return SessionServer(in, seq, CreateSessionAnswer(endpoints), read); }));
    endpoints = NoneEndpoints(server.endpoint(), "");
    ClientSettings s;
    s.endpointUrl = server.endpoint();
    s.endpoints = endpoints;
    s.tokenPolicyId = "anonymous";
    Client c(s);
    ASSERT_FALSE(c.Connect(Context::Background().WithTimeout(5s)));
    std::vector<NodeId> nodes;
    for (uint32_t i = 0; i < 250; i++) nodes.push_back(NodeId::Numeric(2, 5000 + i));
    for (const auto& want : {k.firstRead, k.secondRead}) {
      {
        std::lock_guard lock(mu);
        sizes.clear();
      }
      auto values = c.Read(Context::Background().WithTimeout(5s), nodes);
      // The read fails after its second request, which was answered with 100 of 101 values, and
      // sends no third.
      if (k.dropsOne) {
        ASSERT_FALSE(values.ok()) << k.what;
        EXPECT_EQ(values.error().text(), "the server answered 100 of 101 values");
        std::lock_guard lock(mu);
        EXPECT_EQ(sizes, want) << k.what;
        continue;
      }
      ASSERT_TRUE(values.ok()) << k.what << ": " << values.error().text();
      ASSERT_EQ(values->size(), nodes.size()) << k.what;
      for (size_t i = 0; i < nodes.size(); i++) {
        ASSERT_EQ((*values)[i].value.values.size(), 1u) << k.what << " " << i;
        // Batches must come back in request order, so value i is 5000 + i.
        EXPECT_EQ(std::get<uint64_t>((*values)[i].value.values[0]), 5000 + i) << k.what << " " << i;
      }
      std::lock_guard lock(mu);
      EXPECT_EQ(sizes, want) << k.what;
    }
    EXPECT_FALSE(c.Close(Context::Background().WithTimeout(5s)));
  }
}

}  // namespace
}  // namespace tallywick::opcua
