// Wireshark's OPC UA decoder (tshark) reads what our client sends and
// receives through a recording proxy: every service shows up, nothing is
// malformed.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocols/opcua/client.h"
#include "support/opcua_peer.h"
#include "support/pcap_proxy.h"
#include "support/subprocess.h"

namespace tallywick::opcua {
namespace {

using namespace std::chrono_literals;

// Records real client traffic through a proxy into a pcap file, then has tshark decode it and
// checks that every expected message appears with no decoding errors.
TEST(OpcuaTshark, DecodesEveryServiceWithoutComplaint) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/tshark")) << "tshark is not installed; scripts/install-deps installs it";
  testsupport::OpcuaPeer peer;
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  std::string dir = testsupport::MakeTempDir("opcua-pcap");
  std::string pcap = dir + "/opcua.pcap";
  {
    // The inner block ends the proxy's life before tshark reads the file.
    testsupport::PcapProxy proxy(peer.port(), pcap);
    ASSERT_EQ(proxy.error(), "");
    // The client talks to the proxy's port; the proxy passes the traffic on to the peer.
    std::string endpoint = "opc.tcp://127.0.0.1:" + std::to_string(proxy.port());
    Context ctx = Context::Background().WithTimeout(30s);
    auto eps = GetEndpoints(ctx, endpoint);
    ASSERT_TRUE(eps.ok()) << eps.error().text();
    ClientSettings s;
    s.endpointUrl = endpoint;
    s.endpoints = *eps;
    // Takes the anonymous token policy of an unsecured endpoint, so the recorded messages stay
    // plain and decodable; a later match overwrites an earlier one.
    for (const auto& ep : *eps) {
      if (ep.securityMode != SecurityMode::kNone) continue;
      for (const auto& t : ep.userIdentityTokens) {
        if (t.tokenType == UserTokenType::kAnonymous) s.tokenPolicyId = t.policyId;
      }
    }
    Client c(s);
    ASSERT_FALSE(c.Connect(ctx));
    auto v = c.Read(ctx, {NodeId::String(1, "Scalar.Double"), NodeId::String(1, "Array.Int32"),
                          NodeId::String(1, "Matrix.Int32"), NodeId::String(1, "Nope")});
    ASSERT_TRUE(v.ok()) << v.error().text();
    BrowseDescription d;
    d.node = NodeId::String(1, "Many");
    // A limit of 100 references yields a continuation point on Many, so BrowseNext and then a
    // Release of the next point both go on the wire.
    auto b = c.Browse(ctx, d, 100);
    ASSERT_TRUE(b.ok()) << b.error().text();
    ASSERT_FALSE(b->continuationPoint.empty());
    auto next = c.BrowseNext(ctx, b->continuationPoint);
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_FALSE(c.Release(ctx, next->continuationPoint));
    ASSERT_FALSE(c.Close(ctx));
  }
  // -d makes tshark decode the peer's port as OPC UA, and -V prints every field so the service
  // names can be searched in the text.
  auto r = testsupport::RunProgram(
      {"/usr/bin/tshark", "-r", pcap, "-d", "tcp.port==" + std::to_string(peer.port()) + ",opcua", "-V"}, {},
      std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  // The close of the secure channel is checked only as a request, since OPC UA sends no response
  // to it.
  for (const char* service :
       {"Message Type: HEL", "Message Type: ACK", "OpenSecureChannelRequest", "OpenSecureChannelResponse",
        "GetEndpointsRequest", "GetEndpointsResponse", "CreateSessionRequest", "CreateSessionResponse",
        "ActivateSessionRequest", "ActivateSessionResponse", "ReadRequest", "ReadResponse", "BrowseRequest",
        "BrowseResponse", "BrowseNextRequest", "BrowseNextResponse", "CloseSessionRequest", "CloseSessionResponse",
        "CloseSecureChannelRequest"}) {
    EXPECT_NE(r.out.find(service), std::string::npos) << service;
  }
  EXPECT_EQ(r.out.find("Malformed"), std::string::npos);
  EXPECT_EQ(r.out.find("Expert Info (Error"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallywick::opcua
