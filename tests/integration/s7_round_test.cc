// The S7 round and the poll reader over it: against node-snap7's S7 server
// for real reads, and against the scripted server for sessions, retries,
// refusals and request counts that snap7 can't show.
#include "devices/s7_round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/rounds.h"
#include "sources/reader.h"
#include "support/free_port.h"
#include "support/s7_script_server.h"
#include "support/snap7_peer.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::Named;
using testsupport::S7ItemAnswer;
using testsupport::S7Reply;
using testsupport::S7Request;
using testsupport::S7To;
using testsupport::ScriptedS7Server;
using testsupport::Snap7Peer;
using Bytes = std::vector<uint8_t>;

const std::string kPutGet =
    "the PLC refused to be read: on an S7-1200 or S7-1500, tick Permit access with PUT/GET communication in TIA "
    "Portal and download the hardware configuration";
const std::string kPastEnd =
    "past the end of the data block or area; or the data block has Optimized block access turned on";
const std::string kNoSuchDB = "no such data block; or it has Optimized block access turned on";

// 300 bytes counting up from 0 (wrapping at 256), every area alike.
Bytes Memory() {
  Bytes m(300);
  for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>(i);
  return m;
}

RoundInput Input(const std::vector<const char*>& points, std::vector<Watch> watches = {}, uint64_t version = 1) {
  RoundInput in;
  for (const char* p : points) in.points.push_back(Named(p));
  in.watches = std::move(watches);
  in.version = version;
  return in;
}

S7RoundOptions Fast() { return {.exchangeTimeout = 500ms, .connectLimit = 2s}; }

size_t Reads(const ScriptedS7Server& server) {
  size_t n = 0;
  for (const auto& r : server.requests()) n += r.kind == S7Request::Kind::kRead;
  return n;
}

Value Got(const RoundData& d, const char* key) {
  auto it = d.nodes.find(key);
  return it == d.nodes.end() ? Value{.Err = "missing"} : it->second;
}

// Every type from node-snap7, through the reader as the agent runs it; the
// values are looked up by any spelling of the address.
TEST(S7Reader, ValuesOfSnap7ReachTheReader) {
  Snap7Peer peer(480);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  const std::vector<const char*> addresses = {
      "DB1.DBX0.0", "db1.dbx0.1", "DB1.DBB1",   "DB1.SINT1",   "DB1.DBW2",     "DB1.WORD4",
      "DB1.DBD6",   "DB1.DWORD10", "DB1.REAL14", "DB1.LREAL18", "DB1.CHAR26",   "DB1.STRING28",
      "%MW20",      "M0.0",       "E0.3",       "QB1",         "DB1.DBW63",    "DB99.DBW0",
      "DB2.DBB7",   "DB2.STRING6"};
  std::vector<Point> points;
  for (const char* a : addresses) points.push_back(Named(a));
  ReaderOptions o;
  o.second = 10ms;
  o.newRound = newRounds({.s7 = Fast()});
  auto reader = Reader::startReader(points, nullptr, nullptr, S7To("PLC", peer.port(), 1, 100), o);
  const SteadyTime until = std::chrono::steady_clock::now() + 10s;
  while (reader->State().readAt == SystemTime{} && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reader->State().ok) << reader->State().lastErr;

  struct Want {
    const char* lookup;
    bool ok;
    double v;
    const char* text;
    const char* type;
    std::string err;
  } wants[] = {
      {"DB1.DBX0.0", true, 1, "true", "BOOL", ""},
      {"DB1.DBX0.1", true, 0, "false", "BOOL", ""},
      {"db1.dbb1", true, 240, "", "BYTE", ""},
      {"DB1.SINT1", true, -16, "", "SINT", ""},
      {"DB1.W2", true, -2, "", "INT", ""},
      {"DB1.WORD4", true, 0xBEEF, "", "WORD", ""},
      {"DB1.DBD6", true, -100000, "", "DINT", ""},
      {"DB1.DWORD10", true, 0xDEADBEEF, "", "DWORD", ""},
      {"DB1.REAL14", true, 1.5, "", "REAL", ""},
      {"DB1.LREAL18", true, -2.25, "", "LREAL", ""},
      {"DB1.CHAR26", false, 0, "A", "CHAR", "text, not a number"},
      {"DB1.STRING28", false, 0, "Hello", "STRING", "text, not a number"},
      {"MW20", true, 0x1234, "", "INT", ""},
      {"MX0.0", true, 1, "true", "BOOL", ""},
      {"I0.3", true, 1, "true", "BOOL", ""},
      {"AB1", true, 0x7F, "", "BYTE", ""},
      {"DB1.DBW63", false, 0, "", "INT", kPastEnd},
      {"DB99.DBW0", false, 0, "", "INT", kNoSuchDB},
      {"DB2.DBB7", true, 8, "", "BYTE", ""},
      // DB2 holds 1..8: a header of maximum 7 and current 8 reads 7
      // characters from byte 8, past the block's end.
      {"DB2.STRING6", false, 0, "", "STRING", "can't read its text (s7: the PLC refused the read: address out of range)"},
  };
  for (const auto& w : wants) {
    Value v = reader->Value(Named(w.lookup));
    EXPECT_EQ(v.OK, w.ok) << w.lookup << ": " << v.Err;
    EXPECT_EQ(v.V, w.v) << w.lookup;
    EXPECT_EQ(v.Text, w.text) << w.lookup;
    EXPECT_EQ(v.Type, w.type) << w.lookup;
    EXPECT_EQ(v.Err, w.err) << w.lookup;
  }
  EXPECT_EQ(reader->Latest()->nodes.size(), addresses.size());
  reader->Stop();
}

// Refused items and unreadable strings leave the session as it is: a later
// round reads on the same connection.
TEST(S7Round, SessionIsKeptAcrossRoundsAndRefusals) {
  Snap7Peer peer(240);
  ASSERT_TRUE(peer.error.empty()) << peer.error;
  auto round = newS7Round(S7To("PLC", peer.port(), 1, 100), Fast());
  RoundInput in = Input({"DB1.DBW2", "DB1.DBW63", "DB99.DBW0", "DB2.STRING6"});
  for (int i = 0; i < 3; i++) {
    RoundData d;
    ASSERT_FALSE(round->read(Context::Background(), in, d)) << i;
    EXPECT_EQ(Got(d, "DB1.DBW2").V, -2) << i;
    EXPECT_EQ(Got(d, "DB1.DBW63").Err, kPastEnd) << i;
  }
  // With snap7 stopped the open session fails; the one retry finds no
  // server and the round says so.
  peer.Stop();
  RoundData d;
  Error e = round->read(Context::Background(), in, d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "127.0.0.1:" + std::to_string(peer.port()) +
                          " refused the connection: check the address and that it is a Siemens S7 PLC");
  EXPECT_TRUE(d.nodes.empty());
  // Back again: the next round connects afresh.
  peer.Start();
  ASSERT_EQ(peer.error, "");
  RoundData back;
  ASSERT_FALSE(round->read(Context::Background(), in, back));
  EXPECT_EQ(Got(back, "DB1.DBW2").V, -2);
}

TEST(S7Round, OneSessionAndTheFewestRequests) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(240, Memory()));
  auto round = newS7Round(S7To("PLC", server.port(), 2, 100), Fast());
  // 19 DINTs: 18 fit a 240-byte PDU, the 19th needs a second request.
  // Duplicates by spelling and bad texts are read once and not at all.
  std::vector<std::string> texts;
  for (int i = 0; i < 19; i++) texts.push_back("DB1.DBD" + std::to_string(i * 4));
  std::vector<const char*> points;
  for (const auto& t : texts) points.push_back(t.c_str());
  points.push_back("db1.dbd0");
  points.push_back("not an address");
  Watch w;
  w.Nodes = {"DB1.DINT4", "M3.1"};
  RoundInput in = Input(points, {w});
  for (int i = 0; i < 2; i++) {
    RoundData d;
    ASSERT_FALSE(round->read(Context::Background(), in, d));
    EXPECT_EQ(d.nodes.size(), 21u);  // 19 DINTs, DB1.DINT4 and M3.1
    EXPECT_EQ(Got(d, "DB1.DBD4").V, 0x04050607);
    EXPECT_EQ(Got(d, "DB1.DINT4").V, 0x04050607);
    EXPECT_EQ(Got(d, "M3.1").V, 1);  // byte 3 is 0b11
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(Reads(server), 4u);  // two requests a round
  auto reqs = server.requests();
  ASSERT_EQ(reqs[0].kind, S7Request::Kind::kConnect);
  EXPECT_EQ(reqs[0].remoteTsap, 0x0102);  // rack 0, slot 2
  EXPECT_EQ(reqs[2].items.size(), 18u);
  EXPECT_EQ(reqs[3].items.size(), 3u);
}

TEST(S7Round, StringsReadTheirCharactersSecond) {
  struct Case {
    uint8_t max, cur;
    size_t chars;
  } cases[] = {{4, 10, 4}, {10, 3, 3}, {254, 254, 254}, {255, 255, 254}, {0, 5, 0}};
  for (const auto& c : cases) {
    Bytes memory(600, 'x');
    memory[10] = c.max;
    memory[11] = c.cur;
    memory[12] = 'a';
    memory[13] = 0x01;  // unprintable, left out
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(960, memory));
    auto round = newS7Round(S7To("PLC", server.port(), 1, 100), Fast());
    RoundData d;
    ASSERT_FALSE(round->read(Context::Background(), Input({"DB5.STRING10"}), d));
    Value v = Got(d, "DB5.STRING10");
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Err, "text, not a number");
    EXPECT_EQ(v.Type, "STRING");
    std::string want;
    if (c.chars > 0) want = "a" + std::string(c.chars > 2 ? c.chars - 2 : 0, 'x');
    EXPECT_EQ(v.Text, want) << int{c.max} << "/" << int{c.cur};
    auto reqs = server.requests();
    ASSERT_EQ(Reads(server), c.chars > 0 ? 2u : 1u);
    if (c.chars > 0) {
      const auto& second = reqs.back().items.at(0);
      EXPECT_EQ(second.db, 5);
      EXPECT_EQ(second.bitAddress, 12u * 8);
      EXPECT_EQ(second.count, c.chars);
    }
  }
}

// A request that fails drops the session. On a session from an earlier
// round the round tries once more on a new one; on a new session it fails.
TEST(S7Round, AFailedRequestRetriesOnceOnANewSession) {
  struct Case {
    const char* name;
    std::function<S7Reply(const S7Request&)> fail;  // the answer to the second read
    bool retried_ok;
  } cases[] = {
      {"dropped", [](const S7Request&) { return S7Reply{{}, true}; }, true},
      {"PUT/GET off", [](const S7Request& r) { return S7Reply{testsupport::S7Refusal(r.pduRef, 0x81, 0x04)}; },
       true},
      {"truncated answer",
       [](const S7Request& r) {
         Bytes b = testsupport::S7ReadAnswer(r.pduRef, {S7ItemAnswer{0xFF, 0x04, 16, {1, 2}}});
         b.resize(b.size() - 1);
         b[3] = static_cast<uint8_t>(b.size());
         return S7Reply{b};
       },
       true},
  };
  for (const auto& c : cases) {
    std::atomic<int> reads = 0;
    ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory(), [&](const S7Request& r) {
      return ++reads == 2 ? std::optional<S7Reply>(c.fail(r)) : std::nullopt;
    }));
    auto round = newS7Round(S7To("PLC", server.port(), 1, 100), Fast());
    RoundInput in = Input({"DB1.DBW10"});
    RoundData first, second;
    ASSERT_FALSE(round->read(Context::Background(), in, first)) << c.name;
    ASSERT_FALSE(round->read(Context::Background(), in, second)) << c.name;
    EXPECT_EQ(Got(second, "DB1.DBW10").V, 0x0A0B) << c.name;
    EXPECT_EQ(server.accepted(), 2) << c.name;
    EXPECT_EQ(reads, 3) << c.name;
  }
}

TEST(S7Round, AFailureOnAFreshSessionIsNotRepeated) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory(), [](const S7Request& r) {
    return std::optional<S7Reply>(S7Reply{testsupport::S7Refusal(r.pduRef, 0x81, 0x04)});
  }));
  auto round = newS7Round(S7To("PLC", server.port(), 1, 100), Fast());
  for (int i = 1; i <= 2; i++) {
    RoundData d;
    Error e = round->read(Context::Background(), Input({"DB1.DBW10", "MW2"}), d);
    EXPECT_EQ(e.text(), kPutGet);
    EXPECT_TRUE(d.nodes.empty());
    EXPECT_EQ(server.accepted(), i) << "each round opens one session and reads once";
    EXPECT_EQ(Reads(server), static_cast<size_t>(i));
  }
}

TEST(S7Round, SessionFailuresSayWhatToCheck) {
  // The ISO connection refused, as a PLC does for a wrong rack or slot.
  ScriptedS7Server refusing([](const S7Request&, int) { return S7Reply{{0x03, 0, 0, 11, 0x06, 0x80, 0, 1, 0, 2, 0}}; });
  Connection c = S7To("PLC", refusing.port(), 3, 100);
  c.Rack = 1;
  RoundData d;
  Error e = newS7Round(c, Fast())->read(Context::Background(), Input({"MW0"}), d);
  EXPECT_EQ(e.text(), "the PLC at " + refusing.address() + " refused a session: check the rack (1) and slot (3)");

  // A silent server: the session's deadline ends the wait.
  ScriptedS7Server silent([](const S7Request&, int) { return S7Reply{}; });
  e = newS7Round(S7To("PLC", silent.port(), 1, 100), Fast())->read(Context::Background(), Input({"MW0"}), d);
  EXPECT_EQ(e.text(), "the PLC at " + silent.address() + " refused a session: check the rack (0) and slot (1)");

  const int closed = testsupport::FreePort();
  e = newS7Round(S7To("PLC", closed, 1, 100), Fast())->read(Context::Background(), Input({"MW0"}), d);
  EXPECT_EQ(e.text(), "127.0.0.1:" + std::to_string(closed) +
                          " refused the connection: check the address and that it is a Siemens S7 PLC");
}

// A watch with no addresses still opens the session; nothing to read at
// all closes it.
TEST(S7Round, EmptyWatchConnectsAndNothingToReadCloses) {
  ScriptedS7Server server(ScriptedS7Server::PlcHandler(480, Memory()));
  auto round = newS7Round(S7To("PLC", server.port(), 1, 100), Fast());
  RoundData d;
  ASSERT_FALSE(round->read(Context::Background(), Input({}, {Watch{}}), d));
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_EQ(Reads(server), 0u);

  ASSERT_FALSE(round->read(Context::Background(), Input({"bad one"}, {}, 2), d));
  EXPECT_TRUE(server.WaitForClosed(1));
  ASSERT_FALSE(round->read(Context::Background(), Input({"MB4"}, {}, 3), d));
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(Got(d, "MB4").V, 4);
}

}  // namespace
}  // namespace tallywick
