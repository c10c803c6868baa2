// The Logix round against the Logix-like test server: one batch per round,
// a missing tag read alone and remembered, case-blind names, the texts of
// an unreachable controller, and a controller that drops the link,
// restarts or takes no batches.
#include <gtest/gtest.h>

#include <chrono>

#include "devices/logix_round.h"
#include "devices/logix_tags.h"
#include "devices/rounds.h"
#include "sources/reader.h"
#include "support/free_port.h"
#include "support/logix_server.h"

namespace tallywick {
namespace {

using testsupport::LogixServer;
using testsupport::LogixServerOptions;
using namespace std::chrono_literals;

// Slot defaults to 0, the slot the default test server answers on.
Connection To(int port, int slot = 0) {
  Connection c;
  c.ID = "c00000015";
  c.Name = "Line 1 PLC";
  c.Type = "logix";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Slot = slot;
  c.PollMS = 100;
  return c;
}

Point Tag(const std::string& name) {
  Point p;
  p.Node = name;
  return p;
}

// Every tag name becomes a point, and the version is fixed at 1.
RoundInput Input(std::vector<std::string> names, std::vector<Watch> watches = {}) {
  RoundInput in;
  for (const auto& n : names) in.points.push_back(Tag(n));
  in.watches = std::move(watches);
  in.version = 1;
  return in;
}

// Short limits keep the failing and reconnecting cases fast: 300 ms per client call, 1 s for a
// batch, 500 ms for a single read.
LogixRoundOptions Fast() {
  LogixRoundOptions o;
  o.clientTimeout = 300ms;
  o.batchLimit = 1s;
  o.singleLimit = 500ms;
  return o;
}

TEST(LogixRound, ReadsEveryTagOnceInOneBatch) {
  LogixServer server;
  auto round = newLogixRound(To(server.port()), Fast());
  Watch w;
  // The watch repeats Line1.Count in lower case, adds one tag that is not among the points and has
  // an empty name. With the five points this gives 6 nodes: the duplicate counts once and the
  // empty name adds nothing.
  w.Nodes = {"line1.count", "Program:MainProgram.Speed", ""};
  RoundInput in = Input({"Line1.Count", "Dint", "Line1_Running", "PartNo", "Line1.Stats"}, {w});
  RoundData out;
  ASSERT_FALSE(round->read(Context::Background(), in, out));
  // All six tags go out in a single request.
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(out.nodes.size(), 6u);
  // Nodes are keyed by the lower-cased name.
  EXPECT_EQ(out.nodes["line1.count"], (Value{42, true, "", "", "DINT"}));
  EXPECT_EQ(out.nodes["dint"], (Value{123456, true, "", "", "DINT"}));
  EXPECT_EQ(out.nodes["line1_running"], (Value{1, true, "", "true", "BOOL"}));
  // A STRING keeps its text but is not a usable number.
  EXPECT_EQ(out.nodes["partno"], (Value{0, false, "text, not a number", "AB-12", "STRING"}));
  EXPECT_EQ(out.nodes["line1.stats"].Type, "structure");
  EXPECT_EQ(out.nodes["program:mainprogram.speed"].V, 12.25);

  RoundData again;
  ASSERT_FALSE(round->read(Context::Background(), in, again));
  EXPECT_EQ(server.Requests(), 2);
  EXPECT_EQ(server.Sessions(), 1);  // the session is kept from round to round
}

TEST(LogixRound, MissingTagIsReadAloneAndRemembered) {
  LogixServer server;
  auto round = newLogixRound(To(server.port()), Fast());
  // Two bad tags, one missing and one with External Access None, get the same text.
  RoundInput in = Input({"Dint", "NoSuchTag", "Real", "Secret"});
  RoundData first;
  ASSERT_FALSE(round->read(Context::Background(), in, first));
  const std::string missing = "no such tag, or its External Access is None";
  EXPECT_EQ(first.nodes["nosuchtag"], (Value{0, false, missing, "", ""}));
  EXPECT_EQ(first.nodes["secret"], (Value{0, false, missing, "", ""}));
  EXPECT_EQ(first.nodes["dint"].V, 123456);
  EXPECT_EQ(first.nodes["real"].V, 2.5);
  // The batch fails, and then each of the four tags is read alone.
  EXPECT_EQ(server.Requests(), 1 + 4);  // the failed batch, then each tag alone

  // From now on the good tags share one batch and each bad one is read alone.
  RoundData second;
  ASSERT_FALSE(round->read(Context::Background(), in, second));
  // 5 earlier requests, plus 1 batch for Dint and Real, plus 2 single reads for the remembered bad
  // tags, gives 8.
  EXPECT_EQ(server.Requests(), 5 + 1 + 2);
  EXPECT_EQ(second.nodes["nosuchtag"].Err, missing);
  EXPECT_EQ(second.nodes["dint"].V, 123456);
}

// Three ways to fail reaching the controller, each with its own text: a session refused at slot 3
// while the server wants slot 2, a server that answers nothing, and a free port with no listener.
TEST(LogixRound, UnreachableControllerFailsTheRoundWithAText) {
  LogixServerOptions o;
  o.slot = 2;
  LogixServer wrongSlot(o);
  LogixServer silent;
  silent.SetSilent(true);
  int closed = testsupport::FreePort();
  struct Case {
    Connection c;
    std::string want;
  } cases[] = {
      {To(wrongSlot.port(), 3),
       "the controller at 127.0.0.1:" + std::to_string(wrongSlot.port()) + " refused a session: check the slot (3)"},
      {To(silent.port()), "no answer from 127.0.0.1:" + std::to_string(silent.port())},
      {To(closed), "127.0.0.1:" + std::to_string(closed) +
                       " refused the connection: check the address and that it is a Logix controller"},
  };
  for (const Case& k : cases) {
    auto round = newLogixRound(k.c, Fast());
    RoundData out;
    Error e = round->read(Context::Background(), Input({"Dint"}), out);
    EXPECT_EQ(e.text(), k.want);
    // A failed round publishes no nodes at all.
    EXPECT_TRUE(out.nodes.empty());
  }
}

TEST(LogixRound, DroppedLinkIsReopenedWithinTheRound) {
  LogixServer server;
  auto round = newLogixRound(To(server.port()), Fast());
  RoundInput in = Input({"Dint", "Real"});
  RoundData first;
  ASSERT_FALSE(round->read(Context::Background(), in, first));
  // The link drops between rounds. The next round must still succeed, which shows it opened a
  // second session.
  server.DropConnections();
  server.SetDint("Dint", 99);
  RoundData second;
  ASSERT_FALSE(round->read(Context::Background(), in, second));
  EXPECT_EQ(second.nodes["dint"].V, 99);
  EXPECT_EQ(server.Sessions(), 2);
}

TEST(LogixRound, RestartedControllerIsReadAgain) {
  int port = testsupport::FreePort();
  LogixServerOptions o;
  o.port = port;
  auto server = std::make_unique<LogixServer>(o);
  auto round = newLogixRound(To(port), Fast());
  RoundInput in = Input({"Dint"});
  RoundData before;
  ASSERT_FALSE(round->read(Context::Background(), in, before));
  server.reset();  // as during a program download
  RoundData down;
  // While the port is closed the round fails with the refused-connection text.
  Error e = round->read(Context::Background(), in, down);
  ASSERT_TRUE(e);
  EXPECT_TRUE(down.nodes.empty());
  EXPECT_NE(e.text().find("refused the connection"), std::string::npos) << e.text();
  // The same options, and so the same port, so the round object reconnects without being rebuilt.
  server = std::make_unique<LogixServer>(o);
  server->SetDint("Dint", 5);
  RoundData after;
  ASSERT_FALSE(round->read(Context::Background(), in, after));
  EXPECT_EQ(after.nodes["dint"].V, 5);
}

// With multipleService off the server refuses batches. Only one batch over three rounds shows the
// refusal is remembered and later rounds read tag by tag.
TEST(LogixRound, ControllerWithoutBatchesCostsNoFailedBatchEachRound) {
  LogixServerOptions o;
  o.multipleService = false;
  LogixServer server(o);
  auto round = newLogixRound(To(server.port()), Fast());
  RoundInput in = Input({"Dint", "Real", "Int"});
  for (int i = 0; i < 3; i++) {
    RoundData out;
    ASSERT_FALSE(round->read(Context::Background(), in, out));
    EXPECT_EQ(out.nodes["int"].V, -1234);
  }
  EXPECT_EQ(server.Batches(), 1);
}

TEST(LogixRound, NothingToReadClosesTheSession) {
  LogixServer server;
  auto round = newLogixRound(To(server.port()), Fast());
  RoundData out;
  ASSERT_FALSE(round->read(Context::Background(), Input({"Dint"}), out));
  // A watch without names keeps the session; no watch at all closes it.
  Watch empty;
  // A watch with no names still counts as something to watch, so no close is sent.
  ASSERT_FALSE(round->read(Context::Background(), Input({}, {empty}), out));
  EXPECT_EQ(server.Closes(), 0);
  // No points and no watch: the session is closed once.
  ASSERT_FALSE(round->read(Context::Background(), Input({}), out));
  EXPECT_EQ(server.Closes(), 1);
}

// ro.second is shortened to 10 ms, and the two points differ only in case. The loop polls for up
// to 10 s until the reader reports ok.
TEST(LogixRound, ReaderPublishesTheValuesByCaseBlindName) {
  LogixServer server;
  ReaderOptions ro;
  ro.second = 10ms;
  ro.newRound = newRounds({.logix = Fast()});
  Connection c = To(server.port());
  auto r = Reader::startReader({Tag("Line1.Count"), Tag("line1.count")}, nullptr, nullptr, c, ro);
  const SteadyTime until = std::chrono::steady_clock::now() + 10s;
  while (!r->State().ok && std::chrono::steady_clock::now() < until) Context::Background().SleepFor(10ms);
  EXPECT_TRUE(r->State().ok) << r->State().lastErr;
  EXPECT_EQ(r->Value(Tag("Line1.Count")).V, 42);
  // Lookups ignore case too, so an upper-case name finds the same value.
  EXPECT_EQ(r->Value(Tag("LINE1.COUNT")).V, 42);
  r->Stop();
  // Stopping the reader closes its session.
  EXPECT_GE(server.Closes(), 1);
}

// The Value flag is true for tags readable as one value (scalars, BOOL bits, STRING) and false for
// arrays and structures.
TEST(LogixTags, ListsTagsMembersAndProgramsSortedByName) {
  LogixServer server;
  auto list = listTags(Context::Background(), To(server.port()), Fast());
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::map<std::string, LogixTag> byName;
  for (const LogixTag& t : *list) byName[t.Name] = t;
  struct Case {
    const char* name;
    const char* type;
    bool value;
  } cases[] = {
      {"Dint", "DINT", true},
      {"Lreal", "LREAL", true},
      {"Flags", "DWORD", true},
      {"Counts", "DINT[10]", false},
      {"Grid", "INT[4,3]", false},
      {"PartNo", "STRING", true},
      {"Line1", "Line", false},
      {"Line1.Running", "BOOL", true},
      {"Line1.Stopped", "BOOL", true},  // bit 1: its field is no array size
      {"Line1.Count", "DINT", true},
      {"Line1.Stats", "Stats", false},
      {"Line1.Stats.Good", "DINT", true},
      {"Line1.Temps", "REAL[4]", false},
      {"Line1.Part", "STRING", true},
      {"Recipe", "Recipe", false},
      {"Recipe.Data", "SINT[2000]", false},
      {"Timer1", "structure", false},
      // Members three levels down keep their types.
      {"Cell.Mid", "Mid", false},
      {"Cell.Mid.Inner", "Inner", false},
      {"Cell.Mid.Inner.Name", "STRING", true},
      {"Cell.Mid.Inner.Deep", "Stats", false},
      {"Program:MainProgram.Count", "DINT", true},
      {"Program:MainProgram.Running", "BOOL", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(byName.count(c.name)) << c.name;
    EXPECT_EQ(byName[c.name].Type, c.type) << c.name;
    EXPECT_EQ(byName[c.name].Value, c.value) << c.name;
  }
  // Left out: hidden or inaccessible tags, the program itself, STRING and array internals, and
  // members below an array or past the depth listed.
  for (const char* absent : {"Secret", "__Hidden", "Map:Local", "Program:MainProgram", "Line1.ZZZZZZZZZZLine0",
                             "Line1.Part.LEN", "Line1.Temps.Good",
                             "Cell.Mid.Inner.Deep.Good"}) {
    EXPECT_FALSE(byName.count(absent)) << absent;
  }
  // The order is checked case-blind: both neighbours are lower-cased before comparing.
  for (size_t i = 1; i < list->size(); i++) {
    std::string a = (*list)[i - 1].Name, b = (*list)[i].Name;
    for (auto* s : {&a, &b}) {
      for (char& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_LE(a, b);
  }
  // listTags opens a session of its own and closes it once it is done.
  EXPECT_EQ(server.Closes(), 1);  // its own session, closed afterwards
}

TEST(LogixTags, ListIsBoundedAt20000Entries) {
  LogixServerOptions o;
  // 20100 extra tags go past the cap, so the list stops at kMaxLogixTags.
  o.extraTags = 20100;
  LogixServer server(o);
  auto list = listTags(Context::Background(), To(server.port()), Fast());
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->size(), kMaxLogixTags);
}

TEST(LogixTags, CachedUntilReloadAndKeptWhenAListingFails) {
  LogixServer server;
  int calls = 0;
  bool fail = false;
  // The fetch function counts its calls and fails on demand, which shows when the cache goes back
  // to the controller.
  LogixTagList cache(To(server.port()), [&](const Context& ctx, const Connection& c) -> Result<std::vector<LogixTag>> {
    calls++;
    if (fail) return Error::New("the controller didn't list its tags: boom");
    return listTags(ctx, c, Fast());
  });
  auto first = cache.Tags(Context::Background(), false);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // A second read without reload is served from the cache, so calls stays 1.
  auto cached = cache.Tags(Context::Background(), false);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cached->size(), first->size());
  fail = true;
  // A reload always calls the fetch function and passes on its error.
  auto reload = cache.Tags(Context::Background(), true);
  ASSERT_FALSE(reload.ok());
  EXPECT_EQ(reload.error().text(), "the controller didn't list its tags: boom");
  // After a failed reload the earlier list is still given, with no new call.
  auto kept = cache.Tags(Context::Background(), false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), first->size());
  EXPECT_EQ(calls, 2);
}

TEST(LogixTags, UnreachableControllerIsExplained) {
  int closed = testsupport::FreePort();
  // A port with no listener gives the same refused-connection text as a failing round.
  auto list = listTags(Context::Background(), To(closed), Fast());
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().text().find("refused the connection"), std::string::npos) << list.error().text();
}

}  // namespace
}  // namespace tallywick
