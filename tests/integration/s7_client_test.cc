// The S7 client against a scripted byte-level server: TSAPs, PDU
// negotiation, refusals, broken answers, silence and dropped links.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocols/s7/client.h"
#include "support/free_port.h"
#include "support/s7_script_server.h"

namespace tallywick::s7 {
namespace {

using testsupport::FreePort;
using testsupport::S7ItemAnswer;
using testsupport::S7Reply;
using testsupport::S7Request;
using testsupport::ScriptedS7Server;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 300 bytes counting up from 0 (wrapping at 256).
Bytes Memory() {
  // Byte i holds i mod 256, so any read can be checked against its own offsets; byte 298 holds 42.
  Bytes m(300);
  for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>(i);
  return m;
}

// Reads two bytes of DB1 starting at byte start, bit 0.
ReadItem Bytes2(uint16_t start) { return ReadItem{kAreaDB, 1, start, 0, kTransportByte, 2}; }

// True when part appears anywhere in the error's text.
bool Has(const Error& e, const std::string& part) { return e.text().find(part) != std::string::npos; }

TEST(S7Client, ConnectSendsTsapsOfRackAndSlot) {
  struct Case {
    int rack, slot;
    uint16_t remote;
  } cases[] = {{0, 1, 0x0101}, {0, 2, 0x0102}, {2, 3, 0x0143}, {7, 31, 0x01FF}};
  // In these cases the remote TSAP is 0x0100 plus rack times 32 plus slot: rack 2, slot 3 gives
  // 0x0100 + 64 + 3 = 0x0143; the local TSAP is 0x0100 in each.
  for (const auto& c : cases) {
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory()));
    Client client(server.address(), c.rack, c.slot);
    ASSERT_FALSE(client.Connect(Context::Background())) << c.rack << "/" << c.slot;
    auto reqs = server.requests();
    // Connect sends exactly two requests: the ISO connection and the set-up.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].kind, S7Request::Kind::kConnect);
    EXPECT_EQ(reqs[0].localTsap, 0x0100);
    EXPECT_EQ(reqs[0].remoteTsap, c.remote);
    EXPECT_EQ(reqs[1].kind, S7Request::Kind::kSetup);
    // The client asks for a PDU of 960 bytes for each rack and slot here.
    EXPECT_EQ(reqs[1].pduLength, 960);
  }
}

TEST(S7Client, ReportsTheGrantedPdu) {
  struct Case {
    uint16_t granted;
    int reported;
  } cases[] = {{240, 240}, {480, 480}, {960, 960}, {100, 100}, {2000, 960}};
  for (const auto& c : cases) {
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(c.granted, Memory()));
    Client client(server.address(), 0, 1);
    ASSERT_FALSE(client.Connect(Context::Background()));
    // The reported length is the granted one capped at 960: a grant of 2000 reports 960, while 100
    // is taken as it is.
    EXPECT_EQ(client.PduLength(), c.reported) << c.granted;
  }
}

TEST(S7Client, ReadsItemsAndKeepsTheConnection) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory()));
  Client client(server.address(), 0, 1);
  Context ctx = Context::Background();
  ASSERT_FALSE(client.Connect(ctx));
  ReadItem items[] = {Bytes2(10), ReadItem{kAreaFlags, 0, 3, 0, kTransportByte, 1},
                      ReadItem{kAreaInputs, 0, 5, 2, kTransportBit, 1},
                      ReadItem{kAreaDB, 1, 298, 0, kTransportByte, 4}};
  // Three rounds on one connection; each round must give the same answers.
  for (int round = 0; round < 3; round++) {
    auto r = client.ReadMulti(ctx, items);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].data, (Bytes{10, 11}));
    EXPECT_EQ((*r)[1].data, Bytes{3});
    EXPECT_EQ((*r)[2].data, Bytes{1});  // byte 5 is 0b101: bit 2 is set
    // Four bytes from 298 end at 302, past the 300 bytes of memory, so only this item fails while
    // the others succeed.
    EXPECT_EQ((*r)[3].code, kItemOutOfRange);
    EXPECT_EQ((*r)[3].err, "address out of range");
  }
  EXPECT_EQ(server.accepted(), 1);
  auto reqs = server.requests();
  // Connect and set-up, then one request per round: 2 + 3 = 5.
  ASSERT_EQ(reqs.size(), 5u);
  ASSERT_EQ(reqs[2].items.size(), 4u);
  // A bit item is addressed in bits: byte 5, bit 2 gives 5 * 8 + 2 = 42.
  EXPECT_EQ(reqs[2].items[2].bitAddress, 5u * 8 + 2);
  EXPECT_EQ(reqs[2].items[2].transport, 0x01);
  EXPECT_EQ(reqs[2].items[0].db, 1);
  EXPECT_EQ(reqs[2].items[1].area, 0x83);
  // Each request carries a new PDU reference.
  EXPECT_NE(reqs[2].pduRef, reqs[3].pduRef);
}

TEST(S7Client, ItemReturnCodes) {
  // Every read gets the same five item answers: four refusal codes and one 0xFF answer with two
  // bytes of data.
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory(), [](const S7Request& req) {
    return std::optional<S7Reply>(S7Reply{testsupport::S7ReadAnswer(
        req.pduRef, {S7ItemAnswer{0x05, 0, 0, {}}, S7ItemAnswer{0x0A, 0, 0, {}}, S7ItemAnswer{0x03, 0, 0, {}},
                     S7ItemAnswer{0x42, 0, 0, {}}, S7ItemAnswer{0xFF, 0x04, 16, {7, 8}}})});
  }));
  Client client(server.address(), 0, 1);
  Context ctx = Context::Background();
  ASSERT_FALSE(client.Connect(ctx));
  ReadItem items[] = {Bytes2(0), Bytes2(0), Bytes2(0), Bytes2(0), Bytes2(0)};
  auto r = client.ReadMulti(ctx, items);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)[0].err, "address out of range");
  EXPECT_EQ((*r)[1].err, "object does not exist");
  EXPECT_EQ((*r)[2].err, "access to the object not allowed");
  // A code with no text of its own is shown in hex.
  EXPECT_EQ((*r)[3].err, "item refused with return code 0x42");
  EXPECT_EQ((*r)[4].data, (Bytes{7, 8}));
  // Refused items fail only themselves; the connection stays open.
  EXPECT_TRUE(client.Connected());
}

TEST(S7Client, RequestRefusalsKeepTheConnection) {
  struct Case {
    uint8_t cls, code;
    bool notAvailable;
    const char* text;
  } cases[] = {{0x81, 0x04, true, "function not available (error class 0x81, code 0x04)"},
               {0xD6, 0x01, false, "function refused (error class 0xd6, code 0x01)"},
               {0x87, 0x04, false, "access denied"}};
  for (const auto& c : cases) {
    int reads = 0;
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(240, Memory(), [&](const S7Request& req) {
      // Only the first read is refused; returning no reply lets later reads be answered from
      // memory.
      if (reads++ > 0) return std::optional<S7Reply>();
      return std::optional<S7Reply>(S7Reply{testsupport::S7Refusal(req.pduRef, c.cls, c.code)});
    }));
    Client client(server.address(), 0, 1);
    Context ctx = Context::Background();
    ASSERT_FALSE(client.Connect(ctx));
    ReadItem item = Bytes2(0);
    auto r = client.ReadMulti(ctx, std::span(&item, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Has(r.error(), c.text)) << r.error().text();
    // Only class 0x81 with code 0x04 counts as function not available; the other refusals are
    // plain errors.
    EXPECT_EQ(IsFunctionNotAvailable(r.error()), c.notAvailable);
    // The same connection reads again after a refusal, as accepted() of 1 confirms.
    auto again = client.ReadMulti(ctx, std::span(&item, 1));
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(server.accepted(), 1);
  }
}

// Answers after which the stream can't be trusted: each fails the read,
// closes the connection, and a new Connect reads again.
TEST(S7Client, BrokenAnswersCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<S7Reply(const S7Request&)> reply;
    const char* error;
  } cases[] = {
      {"truncated",
       [](const S7Request& req) {
         // A complete good answer, cut short by three bytes.
         Bytes full = testsupport::S7ReadAnswer(req.pduRef, {S7ItemAnswer{0xFF, 0x04, 16, {1, 2}}});
         // The expected "connection closed by peer" shows the link ends after these bytes.
         return S7Reply{Bytes(full.begin(), full.end() - 3), true};
       },
       "connection closed by peer"},
      {"dropped mid-answer",
       [](const S7Request& req) {
         Bytes full = testsupport::S7ReadAnswer(req.pduRef, {S7ItemAnswer{0xFF, 0x04, 16, {1, 2}}});
         return S7Reply{Bytes(full.begin(), full.begin() + 10), true};
       },
       "connection closed by peer"},
      {"oversized",
       [](const S7Request& req) {
         // 1000 data bytes can't fit the granted 240-byte PDU.
         Bytes data(1000, 0);
         data[0] = 0xFF;
         data[1] = 0x04;
         return S7Reply{testsupport::S7Frame(testsupport::S7AckData(req.pduRef, {0x04, 0x01}, data))};
       },
       "too long"},
      {"length field past the end",
       [](const S7Request& req) {
         // The item length is counted in bits: 0xFFF0 is 65520 bits, 8190 bytes, though only two
         // bytes follow.
         return S7Reply{testsupport::S7ReadAnswer(req.pduRef, {S7ItemAnswer{0xFF, 0x04, 0xFFF0, {1, 2}}})};
       },
       "carries 8190 bytes"},
      {"lengths don't add up",
       [](const S7Request& req) {
         Bytes f = testsupport::S7ReadAnswer(req.pduRef, {S7ItemAnswer{0xFF, 0x04, 16, {1, 2}}});
         f[16] += 4;  // data length in the S7 header
         return S7Reply{f};
       },
       "lengths don't add up"},
      {"other ref",
       [](const S7Request& req) {
         // The request's reference plus one, so the answer matches no outstanding request.
         return S7Reply{testsupport::S7ReadAnswer(static_cast<uint16_t>(req.pduRef + 1),
                                                  {S7ItemAnswer{0xFF, 0x04, 16, {1, 2}}})};
       },
       "doesn't match the request"},
  };
  for (const auto& c : cases) {
    int reads = 0;
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(240, Memory(), [&](const S7Request& req) {
      // Only the first read is broken; the read after reconnecting gets memory's bytes 0 and 1.
      if (reads++ > 0) return std::optional<S7Reply>();
      return std::optional<S7Reply>(c.reply(req));
    }));
    Client client(server.address(), 0, 1);
    Context ctx = Context::Background();
    ASSERT_FALSE(client.Connect(ctx)) << c.name;
    ReadItem item = Bytes2(0);
    auto r = client.ReadMulti(ctx, std::span(&item, 1));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Has(r.error(), c.error)) << c.name << ": " << r.error().text();
    EXPECT_FALSE(client.Connected()) << c.name;
    // A closed client doesn't reconnect on its own: reads fail with "not connected" until Connect
    // is called again.
    auto notConnected = client.ReadMulti(ctx, std::span(&item, 1));
    EXPECT_TRUE(Has(notConnected.error(), "not connected")) << c.name;
    ASSERT_FALSE(client.Connect(ctx)) << c.name;
    auto again = client.ReadMulti(ctx, std::span(&item, 1));
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error().text();
    EXPECT_EQ(again->at(0).data, (Bytes{0, 1}));
    // The reconnect opened a second TCP connection.
    EXPECT_EQ(server.accepted(), 2) << c.name;
  }
}

TEST(S7Client, SmallPduSplitsAreaReadsAndRefusesLongRequests) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(100, Memory()));
  Client client(server.address(), 0, 1);
  Context ctx = Context::Background();
  ASSERT_FALSE(client.Connect(ctx));
  // The grant of 100 is taken as the PDU length.
  ASSERT_EQ(client.PduLength(), 100);

  // 100 - 18 = 82 data bytes per answer: 200 bytes take three requests.
  auto area = client.ReadArea(ctx, kAreaDB, 1, 50, 200);
  ASSERT_TRUE(area.ok()) << area.error().text();
  ASSERT_EQ(area->size(), 200u);
  for (size_t i = 0; i < area->size(); i++) ASSERT_EQ((*area)[i], static_cast<uint8_t>(50 + i)) << i;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // 200 bytes from byte 50 split as 82, 82 and 36; the second part starts at byte 132, bit address
  // 1056.
  EXPECT_EQ(reqs[2].items[0].count, 82);
  EXPECT_EQ(reqs[3].items[0].bitAddress, (50u + 82) * 8);
  EXPECT_EQ(reqs[4].items[0].count, 200 - 2 * 82);

  // Seven items make a 96-byte request; an eighth would make 108.
  std::vector<ReadItem> items(7, Bytes2(0));
  // At 12 bytes per item on a 12-byte base, seven items make 12 + 84 = 96, within 100.
  ASSERT_TRUE(client.ReadMulti(ctx, items).ok());
  items.push_back(Bytes2(0));
  auto tooMany = client.ReadMulti(ctx, items);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_TRUE(Has(tooMany.error(), "8 items don't fit in the PDU of 100 bytes")) << tooMany.error().text();
  // Connect, set-up, three area reads and the seven-item read make six requests.
  EXPECT_EQ(server.requests().size(), 6u) << "nothing sent for the request that doesn't fit";
  // Refusing the request before sending leaves the connection open.
  EXPECT_TRUE(client.Connected());
}

TEST(S7Client, ItemCountLimits) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(960, Memory()));
  Client client(server.address(), 0, 1);
  Context ctx = Context::Background();
  ASSERT_FALSE(client.Connect(ctx));
  // With a 960-byte PDU, 20 items is the most one request takes, though 21 would make only 12 +
  // 252 = 264 bytes.
  std::vector<ReadItem> items(20, Bytes2(0));
  auto twenty = client.ReadMulti(ctx, items);
  ASSERT_TRUE(twenty.ok()) << twenty.error().text();
  EXPECT_EQ(twenty->size(), 20u);
  items.push_back(Bytes2(0));
  EXPECT_FALSE(client.ReadMulti(ctx, items).ok());
  // An empty item list fails too.
  EXPECT_FALSE(client.ReadMulti(ctx, {}).ok());
}

TEST(S7Client, AreaReadRefusedItem) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(240, Memory()));
  Client client(server.address(), 0, 1);
  Context ctx = Context::Background();
  ASSERT_FALSE(client.Connect(ctx));
  // Bytes 290 to 309 run past the 300 of memory; ReadArea turns the refused item into an error for
  // the whole call and keeps the connection.
  auto r = client.ReadArea(ctx, kAreaDB, 1, 290, 20);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Has(r.error(), "address out of range")) << r.error().text();
  EXPECT_TRUE(client.Connected());
}

// Each failure after the TCP dial is a ConnectError naming the stage that failed, not a dial
// error, and leaves the client disconnected.
TEST(S7Client, ConnectFailuresByStage) {
  struct Case {
    const char* name;
    std::function<S7Reply(const S7Request&)> reply;
    ConnectStage stage;
    const char* error;
  } cases[] = {
      {"disconnect instead of confirm",
       [](const S7Request&) {
         return S7Reply{{0x03, 0, 0, 11, 0x06, 0x80, 0, 1, 0, 2, 0}};
       },
       ConnectStage::kIso, "refused the ISO connection"},
      {"closed at the connection request",
       [](const S7Request&) {
         return S7Reply{{}, true};
       },
       ConnectStage::kIso, "connection closed by peer"},
      {"set-up refused",
       [](const S7Request& req) {
         if (req.kind == S7Request::Kind::kConnect) return S7Reply{testsupport::S7ConnectConfirm()};
         return S7Reply{testsupport::S7Refusal(req.pduRef, 0x81, 0x04)};
       },
       ConnectStage::kSetup, "function not available"},
      {"PDU too small",
       [](const S7Request& req) {
         if (req.kind == S7Request::Kind::kConnect) return S7Reply{testsupport::S7ConnectConfirm()};
         // A grant of 20 bytes is refused as too small at the set-up stage.
         return S7Reply{testsupport::S7SetupAnswer(req.pduRef, 20)};
       },
       ConnectStage::kSetup, "granted a PDU of 20 bytes"},
  };
  for (const auto& c : cases) {
    // Every request, of any kind, gets the case's reply; the int argument is ignored.
    ScriptedS7Server server([&](const S7Request& req, int) { return c.reply(req); });
    Client client(server.address(), 0, 1);
    Error e = client.Connect(Context::Background());
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(Has(e, c.error)) << c.name << ": " << e.text();
    // The error must carry ConnectError details to report its stage.
    auto* d = e.As<ConnectError>();
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->Stage, c.stage) << c.name;
    EXPECT_FALSE(IsDialError(e)) << c.name;
    EXPECT_FALSE(client.Connected()) << c.name;
  }
}

TEST(S7Client, RefusedDialIsToldApart) {
  // A port from FreePort with nothing listening, so the dial is refused.
  Client client("127.0.0.1:" + std::to_string(FreePort()), 0, 1);
  Error e = client.Connect(Context::Background());
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsDialError(e));
  EXPECT_TRUE(IsDialRefused(e)) << e.text();
  EXPECT_FALSE(IsDialTimeout(e));
}

TEST(S7Client, DialPastTheDeadlineIsATimeout) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(240, Memory()));
  Client client(server.address(), 0, 1);
  // A deadline already past makes the dial a timeout although the server is up.
  Context ctx = Context::Background().WithDeadline(std::chrono::steady_clock::now() - seconds(1));
  Error e = client.Connect(ctx);
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsDialTimeout(e)) << e.text();
  EXPECT_FALSE(IsDialRefused(e));
}

TEST(S7Client, SilentServerTimesOut) {
  // Silent at the connection request, then silent at a read.
  ScriptedS7Server silentAtConnect([](const S7Request&, int) { return S7Reply{}; });
  Client early(silentAtConnect.address(), 0, 1);
  // Timeout bounds each wait for an answer; 200 ms keeps the test short.
  early.Timeout = milliseconds(200);
  Error e = early.Connect(Context::Background());
  ASSERT_TRUE(e);
  // TCP connected, so the silence is an I/O timeout and not a dial error.
  EXPECT_TRUE(e.Is(ErrIOTimeout())) << e.text();
  EXPECT_FALSE(IsDialError(e));

  // Connect is answered; every read then gets an empty reply, that is, silence.
  ScriptedS7Server silentAtRead(ScriptedS7Server::PlcHandler(
      240, Memory(), [](const S7Request&) { return std::optional<S7Reply>(S7Reply{}); }));
  Client client(silentAtRead.address(), 0, 1);
  client.Timeout = milliseconds(200);
  ASSERT_FALSE(client.Connect(Context::Background()));
  ReadItem item = Bytes2(0);
  auto r = client.ReadMulti(Context::Background(), std::span(&item, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrIOTimeout())) << r.error().text();
  // A timed-out read closes the connection.
  EXPECT_FALSE(client.Connected());
}

TEST(S7Client, CancelEndsAWaitingRead) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(
      240, Memory(), [](const S7Request&) { return std::optional<S7Reply>(S7Reply{}); }));
  Client client(server.address(), 0, 1);
  // A 60-second timeout, so only the cancel can end the read in time.
  client.Timeout = seconds(60);
  Context ctx = Context::Background().WithCancel();
  ASSERT_FALSE(client.Connect(ctx));
  // Waits for the third request, the read after connect and set-up, so the cancel comes while the
  // client is waiting.
  std::thread canceller([&] {
    while (server.requests().size() < 3) std::this_thread::sleep_for(milliseconds(5));
    ctx.Cancel();
  });
  ReadItem item = Bytes2(0);
  auto r = client.ReadMulti(ctx, std::span(&item, 1));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().text();
}

}  // namespace
}  // namespace tallywick::s7
