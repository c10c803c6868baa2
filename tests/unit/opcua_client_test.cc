// The OPC UA client's session handling against a scripted server.
#include <gtest/gtest.h>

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

std::string CreateSessionAnswer() {
  Encoder e;
  e.Node(NodeId::Numeric(1, 5));  // session id
  e.Node(NodeId::Numeric(1, 6));  // authentication token
  e.Double(600000);
  e.String(std::string(32, 'n'));
  e.NullString();  // server certificate
  e.Int32(-1);     // endpoints
  e.Int32(-1);     // software certificates
  e.NullString();  // signature algorithm
  e.NullString();  // signature
  e.UInt32(0);
  return OpcuaResponseStart(464) + e.bytes();
}

std::string Fault(uint32_t code) { return OpcuaResponseStart(397, code); }

TEST(OpcuaClientSession, ARefusedSignInClosesItsSessionAndChannel) {
  std::atomic<uint32_t> seq{102};
  ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([&](const OpcuaChunkIn& in, int) -> OpcuaReply {
    std::string body;
    switch (in.serviceType) {
      case kCreateSessionRequest: body = CreateSessionAnswer(); break;
      case kActivateSessionRequest: body = Fault(kBadUserAccessDenied); break;
      case kCloseSessionRequest: body = OpcuaResponseStart(476); break;
      default: return {{}, in.type == "CLO"};
    }
    return {OpcuaChunk("MSG", 'F', 7, 1, seq++, in.requestId, body), false};
  }));
  ClientSettings s;
  s.endpointUrl = server.endpoint();
  s.user = "operator";
  s.password = "wrong";
  s.tokenPolicyId = "username";
  Client c(s);
  Error e = c.Connect(Context::Background().WithTimeout(5s));
  ASSERT_TRUE(e);
  EXPECT_EQ(statusOf(e), kBadUserAccessDenied) << e.text();
  EXPECT_FALSE(c.Connected());
  // The closing chunks may still be on their way to the server's thread.
  server.WaitForChunks(6);
  std::vector<std::string> seen;
  for (const auto& ch : server.chunks()) {
    seen.push_back(ch.type + (ch.serviceType ? ":" + std::to_string(ch.serviceType) : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"HEL", "OPN:446", "MSG:461", "MSG:467", "MSG:473", "CLO:452"}));
  // The user name token carries the password as given under policy None.
  auto chunks = server.chunks();
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_NE(chunks[3].raw.find("operator"), std::string::npos);
}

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
