// The opc.tcp transport and secure channel against a scripted server:
// chunking both ways, the sizes agreed, checks of what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/opcua/channel.h"
#include "protocols/opcua/status.h"
#include "support/opcua_script_server.h"

namespace tallywick::opcua {
namespace {

using testsupport::OpcuaAck;
using testsupport::OpcuaChunk;
using testsupport::OpcuaChunkIn;
using testsupport::OpcuaErr;
using testsupport::OpcuaReply;
using testsupport::ScriptedOpcuaServer;
using namespace std::chrono_literals;

// The scripted Opening handler answers OPN as chunk 1 with sequence 101.
constexpr uint32_t kFirstAnswerSequence = 102;

// Opens a channel with no security against the scripted server under a 5 s deadline. It uses
// EXPECT rather than ASSERT on the crypto result because ASSERT can only return from a void
// function.
Result<std::unique_ptr<SecureChannel>> Open(const ScriptedOpcuaServer& s, ChannelLimits limits = {}) {
  auto crypto = ChannelCrypto::Make(kPolicyNone, SecurityMode::kNone, Credentials{}, "");
  EXPECT_TRUE(crypto.ok());
  ChannelSettings cs;
  cs.endpointUrl = s.endpoint();
  cs.limits = limits;
  return SecureChannel::Open(Context::Background().WithTimeout(5s), cs, std::move(*crypto));
}

// The scheme is matched without regard to case, and any path is dropped. Port 4840 is filled in
// when no port is given, and a bracketed IPv6 host keeps its brackets.
TEST(OpcuaEndpointAddress, TakesHostAndPort) {
  struct Case {
    const char* url;
    const char* address;
  } ok[] = {{"opc.tcp://10.0.0.5:4840", "10.0.0.5:4840"},
            {"OPC.TCP://plc:4841/path/x", "plc:4841"},
            {"opc.tcp://plc", "plc:4840"},
            {"opc.tcp://[::1]:4000", "[::1]:4000"}};
  for (const auto& c : ok) {
    auto a = EndpointAddress(c.url);
    ASSERT_TRUE(a.ok()) << c.url;
    EXPECT_EQ(*a, c.address);
  }
  // These are refused: another scheme, an empty host, an empty or non-numeric port, and an
  // unclosed bracket.
  for (const char* bad : {"http://plc:4840", "opc.tcp://:4840", "opc.tcp://plc:", "opc.tcp://plc:48a0", "opc.tcp://[::1"}) {
    EXPECT_FALSE(EndpointAddress(bad).ok()) << bad;
  }
}

// The answer comes as two C chunks and a final F chunk, with consecutive sequence numbers from 102
// and the request's id, and Exchange must join their bodies in order. Channel id 7 is the one the
// scripted OPN answer gives.
TEST(OpcuaChannel, ReassemblesAnAnswerInChunks) {
  ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([](const OpcuaChunkIn& in, int) -> OpcuaReply {
    std::string out = OpcuaChunk("MSG", 'C', 7, 1, kFirstAnswerSequence, in.requestId, "first-") +
                      OpcuaChunk("MSG", 'C', 7, 1, kFirstAnswerSequence + 1, in.requestId, "second-") +
                      OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence + 2, in.requestId, "third");
    return {out, false};
  }));
  auto ch = Open(server);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  EXPECT_EQ((*ch)->channelId(), 7u);
  auto body = (*ch)->Exchange(Context::Background().WithTimeout(5s), "request", 5s);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, "first-second-third");
}

TEST(OpcuaChannel, SplitsALargeRequestIntoTheServersChunkSize) {
  // The server acknowledges 8192 and 8192 and answers only the final chunk of a request, returning
  // nothing for the intermediate ones.
  ScriptedOpcuaServer server([](const OpcuaChunkIn& in, int n) -> OpcuaReply {
    if (in.type == "HEL") return {OpcuaAck(8192, 8192), false};
    if (in.type == "OPN") {
      return {OpcuaChunk("OPN", 'F', 7, 0, 101, in.requestId, testsupport::OpcuaOpenBody(7, 1, 600000)), false};
    }
    if (in.chunkType == 'F') return {OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence, in.requestId, "ok"), false};
    (void)n;
    return {};
  });
  auto ch = Open(server);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  // Each chunk spends 24 bytes on headers, leaving 8168 of the 8192 for the body, so 20000 bytes
  // split as 8168 + 8168 + 3664: three chunks.
  std::string request(20000, 'x');
  auto body = (*ch)->Exchange(Context::Background().WithTimeout(5s), request, 5s);
  ASSERT_TRUE(body.ok()) << body.error().text();
  std::vector<OpcuaChunkIn> msgs;
  for (const auto& c : server.chunks()) {
    if (c.type == "MSG") msgs.push_back(c);
  }
  ASSERT_EQ(msgs.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < msgs.size(); i++) {
    EXPECT_LE(msgs[i].raw.size(), 8192u);
    // Every chunk but the last is C and the last is F. All share one request id, and their
    // sequence numbers rise by one.
    EXPECT_EQ(msgs[i].chunkType, i + 1 == msgs.size() ? 'F' : 'C');
    EXPECT_EQ(msgs[i].requestId, msgs[0].requestId);
    EXPECT_EQ(msgs[i].sequence, msgs[0].sequence + i);
    joined += msgs[i].raw.substr(24);
  }
  EXPECT_EQ(joined, request);
}

TEST(OpcuaChannel, RefusesARequestLargerThanTheServerTakes) {
  ScriptedOpcuaServer server([](const OpcuaChunkIn& in, int) -> OpcuaReply {
    // The request below is one byte over the 10000 given in this acknowledgement.
    if (in.type == "HEL") return {OpcuaAck(8192, 8192, 10000, 0), false};
    if (in.type == "OPN") {
      return {OpcuaChunk("OPN", 'F', 7, 0, 101, in.requestId, testsupport::OpcuaOpenBody(7, 1, 600000)), false};
    }
    return {OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence, in.requestId, "ok"), false};
  });
  auto ch = Open(server);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  auto big = (*ch)->Exchange(Context::Background().WithTimeout(5s), std::string(10001, 'x'), 5s);
  ASSERT_FALSE(big.ok());
  // The refusal happens before any byte is sent.
  EXPECT_EQ(statusOf(big.error()), 0x80B80000u) << big.error().text();
  // Nothing was sent, so the channel still serves.
  EXPECT_FALSE((*ch)->broken());
  // A request within the limit still succeeds on the same channel.
  auto small = (*ch)->Exchange(Context::Background().WithTimeout(5s), "small", 5s);
  EXPECT_TRUE(small.ok()) << small.error().text();
}

// Each case scripts one bad answer to the first request, and close also drops the connection after
// it. Whatever the bad answer, the channel must turn broken and refuse the next exchange. With
// maxChunkCount at 4, five C chunks exceed the limit. A 70000-byte body plus 24 header bytes makes
// the 70024-byte chunk that the error text names.
TEST(OpcuaChannel, RefusesBrokenAnswers) {
  struct Case {
    const char* name;
    std::function<std::string(uint32_t requestId)> reply;
    bool close;
    uint32_t status;       // 0: any
    const char* contains;  // in the error text
  } cases[] = {
      {"error message", [](uint32_t) { return OpcuaErr(0x80800000, "too big for me"); }, true, 0x80800000,
       "too big for me"},
      {"aborted answer",
       [](uint32_t r) {
         std::string body = std::string("\x00\x00\x85\x80", 4) + std::string("\x04\x00\x00\x00gone", 8);
         return OpcuaChunk("MSG", 'A', 7, 1, kFirstAnswerSequence, r, body);
       },
       false, 0x80850000, "gone"},
      {"another request's answer",
       [](uint32_t r) { return OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence, r + 5, "x"); }, false, 0,
       "request"},
      {"sequence number jump",
       [](uint32_t r) { return OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence + 3, r, "x"); }, false, 0x80880000,
       "sequence"},
      {"unknown token", [](uint32_t r) { return OpcuaChunk("MSG", 'F', 7, 9, kFirstAnswerSequence, r, "x"); }, false,
       0x80870000, "token"},
      {"another channel", [](uint32_t r) { return OpcuaChunk("MSG", 'F', 8, 1, kFirstAnswerSequence, r, "x"); },
       false, 0, "channel"},
      {"chunk over our buffer",
       [](uint32_t r) { return OpcuaChunk("MSG", 'F', 7, 1, kFirstAnswerSequence, r, std::string(70000, 'x')); },
       false, 0x80800000, "70024"},
      {"too many chunks",
       [](uint32_t r) {
         std::string out;
         for (uint32_t i = 0; i < 5; i++) out += OpcuaChunk("MSG", 'C', 7, 1, kFirstAnswerSequence + i, r, "x");
         return out;
       },
       false, 0x80B90000, "chunks"},
      {"unknown chunk type",
       [](uint32_t r) { return OpcuaChunk("MSG", 'X', 7, 1, kFirstAnswerSequence, r, "x"); }, false, 0, "chunk type"},
      {"chunk shorter than its headers",
       [](uint32_t) { return std::string("MSGF\x0c\x00\x00\x00\x07\x00\x00\x00", 12); }, false, 0, "too short"},
      {"connection closed", [](uint32_t) { return std::string(); }, true, 0, "closed the connection"},
  };
  ChannelLimits limits;
  limits.maxChunkCount = 4;
  for (const auto& c : cases) {
    // The lambda captures c by reference. That holds up because each server lives only for its own
    // iteration.
    ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([&](const OpcuaChunkIn& in, int) -> OpcuaReply {
      return {c.reply(in.requestId), c.close};
    }));
    auto ch = Open(server, limits);
    ASSERT_TRUE(ch.ok()) << c.name << ": " << ch.error().text();
    auto body = (*ch)->Exchange(Context::Background().WithTimeout(5s), "request", 5s);
    ASSERT_FALSE(body.ok()) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(statusOf(body.error()), c.status) << c.name << ": " << body.error().text();
    }
    EXPECT_NE(body.error().text().find(c.contains), std::string::npos) << c.name << ": " << body.error().text();
    // Once broken, the channel refuses further exchanges without trying them.
    EXPECT_TRUE((*ch)->broken()) << c.name;
    EXPECT_FALSE((*ch)->Exchange(Context::Background().WithTimeout(5s), "again", 5s).ok()) << c.name;
  }
}

// A server that answers HEL with an error message and closes makes Open fail with that status and
// text. A server whose acknowledgement offers 1024 and 1024 makes Open fail with an error naming
// the buffers.
TEST(OpcuaChannel, ReportsARefusedHelloAndTooSmallBuffers) {
  {
    ScriptedOpcuaServer server([](const OpcuaChunkIn&, int) -> OpcuaReply {
      return {OpcuaErr(0x80830000, "unknown endpoint"), true};
    });
    auto ch = Open(server);
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(statusOf(ch.error()), 0x80830000u);
    EXPECT_NE(ch.error().text().find("unknown endpoint"), std::string::npos) << ch.error().text();
  }
  {
    ScriptedOpcuaServer server([](const OpcuaChunkIn&, int) -> OpcuaReply { return {OpcuaAck(1024, 1024), false}; });
    auto ch = Open(server);
    ASSERT_FALSE(ch.ok());
    EXPECT_NE(ch.error().text().find("buffers"), std::string::npos) << ch.error().text();
  }
}

TEST(OpcuaChannel, EndsASilentExchangeAtTheDeadlineAndOnCancel) {
  // The server completes the opening but never answers a request, so only a deadline or a cancel
  // can end an exchange.
  ScriptedOpcuaServer server(ScriptedOpcuaServer::Opening([](const OpcuaChunkIn&, int) { return OpcuaReply{}; }));
  auto ch = Open(server);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  auto start = std::chrono::steady_clock::now();
  // The context's 300 ms deadline ends the exchange before the request's own 5 s timeout.
  auto body = (*ch)->Exchange(Context::Background().WithTimeout(300ms), "request", 5s);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(ErrDeadlineExceeded())) << body.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // ch is a Result holding a unique_ptr, and reset destroys this channel so the next Open can
  // connect.
  ch->reset();  // the server serves one connection at a time
  // The request's own time-out, under a context without a deadline, ends
  // it the same way.
  auto own = Open(server);
  ASSERT_TRUE(own.ok()) << own.error().text();
  // Here the context has no deadline, so the 300 ms request timeout ends the exchange, with the
  // same error.
  body = (*own)->Exchange(Context::Background(), "request", 300ms);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(ErrDeadlineExceeded())) << body.error().text();
  own->reset();

  auto again = Open(server);
  ASSERT_TRUE(again.ok()) << again.error().text();
  Context ctx = Context::Background().WithCancel();
  // Cancels from another thread 200 ms in, while Exchange waits with a 10 s timeout. The exchange
  // must return ErrCanceled well within 3 s.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  body = (*again)->Exchange(ctx, "request", 10s);
  canceller.join();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(ErrCanceled())) << body.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(OpcuaChannel, GivesUpOnASilentServerWithoutADeadlineOfItsOwn) {
  // This server never answers, not even HEL, and Open runs under a context without a deadline. So
  // the 300 ms requestTimeout is what ends the opening, and it is reported as ErrIOTimeout.
  ScriptedOpcuaServer server([](const OpcuaChunkIn&, int) { return OpcuaReply{}; });
  auto crypto = ChannelCrypto::Make(kPolicyNone, SecurityMode::kNone, Credentials{}, "");
  ASSERT_TRUE(crypto.ok());
  ChannelSettings cs;
  cs.endpointUrl = server.endpoint();
  cs.requestTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto ch = SecureChannel::Open(Context::Background(), cs, std::move(*crypto));
  ASSERT_FALSE(ch.ok());
  EXPECT_TRUE(ch.error().Is(ErrIOTimeout())) << ch.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(OpcuaChannel, RenewsTheTokenAfterThreeQuartersOfItsLifetime) {
  // Touched by the server's thread only, atomic so the test may read them.
  std::atomic<uint32_t> seq{kFirstAnswerSequence};
  std::atomic<int> opens{0};
  // The lifetime given to OpcuaOpenBody is 1000 ms, so a renewal is due after 750 ms. The 800 ms
  // sleep below passes that point, and the next Exchange renews first.
  ScriptedOpcuaServer server([&](const OpcuaChunkIn& in, int) -> OpcuaReply {
    if (in.type == "HEL") return {OpcuaAck(), false};
    if (in.type == "OPN") {
      int n = ++opens;
      // The first OPN uses sequence 101. A renewal takes the next number from seq, which the MSG
      // answers share, so the server's sequence numbers stay unbroken.
      uint32_t s = n == 1 ? 101 : seq++;
      return {OpcuaChunk("OPN", 'F', 7, 0, s, in.requestId, testsupport::OpcuaOpenBody(7, n, 1000)), false};
    }
    // Answers still come with the first token after the renewal, as servers
    // may until they see the new one used.
    return {OpcuaChunk("MSG", 'F', 7, 1, seq++, in.requestId, "ok"), false};
  });
  auto ch = Open(server);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  ASSERT_TRUE((*ch)->Exchange(Context::Background().WithTimeout(5s), "a", 5s).ok());
  EXPECT_EQ((*ch)->renewals(), 0);
  std::this_thread::sleep_for(800ms);
  auto body = (*ch)->Exchange(Context::Background().WithTimeout(5s), "b", 5s);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ((*ch)->renewals(), 1);
  // The renewal's OPN answer gave token id n = 2.
  EXPECT_EQ((*ch)->tokenId(), 2u);
  EXPECT_EQ(opens, 2);
  // The request after the renewal used the new token.
  auto chunks = server.chunks();
  ASSERT_EQ(chunks.back().type, "MSG");
  // Byte 12 of the last MSG chunk holds the low byte of the token id it was sent with.
  EXPECT_EQ(static_cast<uint8_t>(chunks.back().raw[12]), 2);
}

}  // namespace
}  // namespace tallywick::opcua
