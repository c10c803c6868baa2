// The CIP client against the Logix-like test server: batches, every value
// type, members, arrays and program tags, refusals, split and fragmented
// reads, the listing, and a controller that goes silent or drops the link.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "protocols/cip/client.h"
#include "support/logix_script_server.h"
#include "support/logix_server.h"

namespace tallywick::cip {
namespace {

using testsupport::LogixServer;
using testsupport::LogixServerOptions;
using std::chrono::milliseconds;
using K = TagValue::Kind;

// True when the error's text contains part anywhere.
bool Has(const Error& e, const std::string& part) { return e.text().find(part) != std::string::npos; }

// Sets the route to "1," followed by the slot, "1,0" by default. A failed Connect marks the test
// failed but still returns the client, so later reads fail on their own.
std::unique_ptr<Client> Connected(const LogixServer& server, int slot = 0) {
  auto c = std::make_unique<Client>(server.address());
  c->Route = "1," + std::to_string(slot);
  Error e = c->Connect(Context::Background());
  EXPECT_FALSE(e) << e.text();
  return c;
}

// What a decoded value reads as, for comparing with a table.
double Number(const TagValue& v) {
  // Kinds other than bool, int, uint and float give NaN, which equals nothing, so such a value
  // never matches a table row.
  switch (v.kind) {
    case K::kBool: return v.b ? 1 : 0;
    case K::kInt: return static_cast<double>(v.i);
    case K::kUint: return static_cast<double>(v.u);
    case K::kFloat: return v.f;
    default: return NAN;
  }
}

struct Expect {
  std::string name;
  K kind;
  int bits;
  double value;
};

// Covers each scalar type, single bits of an integer, array elements including a two-dimensional
// one, members at several depths, program-scoped tags with either case of the prefix and a
// lower-case spelling of a member path. Every expected value is exact in a double, so EXPECT_EQ
// can compare them.
const Expect kValues[] = {
    {"Line1_Running", K::kBool, 8, 1},
    {"Sint", K::kInt, 8, -5},
    {"Int", K::kInt, 16, -1234},
    {"Dint", K::kInt, 32, 123456},
    {"Lint", K::kInt, 64, -9000000000.0},
    {"Usint", K::kUint, 8, 200},
    {"Uint", K::kUint, 16, 60000},
    {"Udint", K::kUint, 32, 4000000000.0},
    {"Ulint", K::kUint, 64, 18000000000000000000.0},
    {"Real", K::kFloat, 32, 2.5},
    {"Lreal", K::kFloat, 64, -0.125},
    {"Flags.7", K::kBool, 1, 1},
    {"Flags.1", K::kBool, 1, 0},
    {"Flags.31", K::kBool, 1, 1},
    {"Counts[3]", K::kInt, 32, 30},
    {"Counts", K::kInt, 32, 0},
    {"Grid[1,2]", K::kInt, 16, 105},
    {"Line1.Count", K::kInt, 32, 42},
    {"line1.running", K::kBool, 8, 1},
    {"Line1.Stats.Good", K::kInt, 32, 40},
    {"Line1.Stats.Rate", K::kFloat, 32, 1.5},
    {"Line1.Temps[2]", K::kFloat, 32, 22},
    {"Program:MainProgram.Count", K::kInt, 32, 77},
    {"PROGRAM:MainProgram.Speed", K::kFloat, 32, 12.25},
    {"Program:MainProgram.Running", K::kBool, 8, 0},
    {"Timer1.ACC", K::kInt, 32, 1500},
    {"Timer1.EN", K::kBool, 8, 1},
    {"Timer1.DN", K::kBool, 8, 0},
    {"Cell.Mid.Inner.Deep.Good", K::kInt, 32, 9},
};

TEST(LogixClient, ReadsEveryTypeInOneBatch) {
  LogixServer server;
  auto c = Connected(server);
  std::vector<std::string> names;
  for (const Expect& e : kValues) names.push_back(e.name);
  // Requests are counted from here, leaving out the connect exchange: all 29 names must travel in
  // one request carrying one batch.
  int before = server.Requests();
  auto got = c->ReadTags(Context::Background(), names);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(server.Requests() - before, 1);
  EXPECT_EQ(server.Batches(), 1);
  for (const Expect& e : kValues) {
    const TagValue& v = got->at(e.name);
    EXPECT_EQ(v.kind, e.kind) << e.name;
    // Bool widths differ, 8 for a whole tag and 1 for a bit of an integer, so width is checked
    // only for the other kinds.
    if (e.kind != K::kBool) {
      EXPECT_EQ(v.bits, e.bits) << e.name;
    }
    EXPECT_EQ(Number(v), e.value) << e.name;
  }
}

TEST(LogixClient, ReadsOneTagAlone) {
  LogixServer server;
  auto c = Connected(server);
  for (const Expect& e : kValues) {
    auto v = c->ReadTag(Context::Background(), e.name);
    ASSERT_TRUE(v.ok()) << e.name << ": " << v.error().text();
    EXPECT_EQ(Number(*v), e.value) << e.name;
  }
  // A text tag comes back as an 88-byte structure: the test reads a length of 5 in the first byte
  // and the five characters from byte 4.
  auto text = c->ReadTag(Context::Background(), "PartNo");
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->kind, K::kStruct);
  ASSERT_EQ(text->raw.size(), 88u);
  EXPECT_EQ(text->raw[0], 5);
  EXPECT_EQ(std::string(text->raw.begin() + 4, text->raw.begin() + 9), "AB-12");

  // A whole TIMER comes back as its structure, and the controller goes on
  // answering afterwards.
  auto timer = c->ReadTag(Context::Background(), "Timer1");
  ASSERT_TRUE(timer.ok()) << timer.error().text();
  EXPECT_EQ(timer->kind, K::kStruct);
  EXPECT_EQ(timer->raw.size(), 12u);
  auto after = c->ReadTag(Context::Background(), "Dint");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(Number(*after), 123456);
}

// Each refused name is read alone and in the middle of a batch; both errors must carry the
// controller's status text, and the single read must also name the tag.
TEST(LogixClient, RefusedTagsNameTheControllersStatus) {
  LogixServer server;
  auto c = Connected(server);
  struct Case {
    std::string name, text;
  } cases[] = {
      {"NoSuchTag", "Path segment error"},
      {"Secret", "Path destination unknown"},
      {"Counts[10]", "Path destination unknown"},
      {"Line1.Nothing", "Path segment error"},
      {"Program:Other.Count", "Path segment error"},
  };
  for (const Case& k : cases) {
    auto one = c->ReadTag(Context::Background(), k.name);
    ASSERT_FALSE(one.ok()) << k.name;
    EXPECT_TRUE(Has(one.error(), k.text)) << one.error().text();
    EXPECT_TRUE(Has(one.error(), k.name)) << one.error().text();
    std::vector<std::string> batch = {"Dint", k.name, "Real"};
    auto many = c->ReadTags(Context::Background(), batch);
    ASSERT_FALSE(many.ok()) << k.name;
    EXPECT_TRUE(Has(many.error(), k.text)) << many.error().text();
    // A refusal leaves the connection usable.
    EXPECT_TRUE(c->Connected());
  }
  // After every refusal an ordinary read still works on the same connection.
  auto after = c->ReadTag(Context::Background(), "Dint");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->i, 123456);
}

// With the classic connection size forced, 200 names can't fit one request; the second round
// checks the split again on the same connection.
TEST(LogixClient, SplitsLargeBatchesByConnectionSize) {
  LogixServerOptions o;
  o.extraTags = 200;
  o.largeForwardOpen = false;
  LogixServer server(o);
  auto c = Connected(server);
  ASSERT_EQ(c->ConnectionSize(), kClassicSize);
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back("Extra" + std::to_string(i));
  for (int round = 0; round < 2; round++) {
    int before = server.Requests();
    auto got = c->ReadTags(Context::Background(), names);
    ASSERT_TRUE(got.ok()) << got.error().text();
    for (int i = 0; i < 200; i++) EXPECT_EQ(got->at(names[static_cast<size_t>(i)]).i, 1000 + i);
    // A request for ExtraNNN costs 14 bytes and 2 for its offset; 502 bytes
    // hold the batch header and at most 30 of them: 7 exchanges at least.
    int used = server.Requests() - before;
    // At least 7 follows from the bound of 30 per request given above, 200 / 30 rounded up; 8
    // allows one extra exchange.
    EXPECT_GE(used, 7);
    EXPECT_LE(used, 8) << "round " << round;
  }
}

// Runs once with a large connection of 1000 bytes and once at the classic size; the 2000-byte
// Recipe exceeds one reply either way and must arrive whole, byte i being i * 7 cut to 8 bits.
TEST(LogixClient, ReadsValuesLargerThanOneReplyInFragments) {
  for (bool large : {true, false}) {
    LogixServerOptions o;
    o.largeForwardOpen = large;
    o.maxConnectionSize = large ? 1000 : 504;
    LogixServer server(o);
    auto c = std::make_unique<Client>(server.address());
    // In the large case the client asks for exactly what the server allows.
    c->LargeSize = large ? 1000 : kLargeSize;
    ASSERT_FALSE(c->Connect(Context::Background()));
    auto one = c->ReadTag(Context::Background(), "Recipe");
    ASSERT_TRUE(one.ok()) << one.error().text();
    ASSERT_EQ(one->raw.size(), 2000u);
    for (size_t i = 0; i < 2000; i++) ASSERT_EQ(one->raw[i], static_cast<uint8_t>(i * 7)) << i;
    // Inside a batch it doesn't fit either: it is read on its own.
    std::vector<std::string> names = {"Dint", "Recipe", "Real"};
    auto many = c->ReadTags(Context::Background(), names);
    ASSERT_TRUE(many.ok()) << many.error().text();
    EXPECT_EQ(many->at("Recipe").raw, one->raw);
    EXPECT_EQ(many->at("Dint").i, 123456);
    EXPECT_EQ(many->at("Real").f, 2.5);
  }
}

// A server without the large open leaves the client at the classic size after one classic open and
// no large one; a default server gives the large size, and Close sends one close and marks the
// client disconnected.
TEST(LogixClient, FallsBackToTheClassicForwardOpen) {
  LogixServerOptions o;
  o.largeForwardOpen = false;
  LogixServer server(o);
  auto c = Connected(server);
  EXPECT_EQ(c->ConnectionSize(), kClassicSize);
  EXPECT_EQ(server.ClassicOpens(), 1);
  EXPECT_EQ(server.LargeOpens(), 0);

  LogixServer large;
  auto l = Connected(large);
  EXPECT_EQ(l->ConnectionSize(), kLargeSize);
  EXPECT_EQ(large.LargeOpens(), 1);
  l->Close();
  EXPECT_EQ(large.Closes(), 1);
  EXPECT_FALSE(l->Connected());
}

// The server sits in slot 2 while the client first routes to slot 0; for both ways the server can
// refuse, Connect must fail naming the forward open, and the same client then connects once routed
// to slot 2.
TEST(LogixClient, WrongSlotIsAForwardOpenRefusal) {
  for (bool notSupported : {false, true}) {
    LogixServerOptions o;
    o.slot = 2;
    o.wrongSlotNotSupported = notSupported;
    LogixServer server(o);
    Client c(server.address());
    c.Route = "1,0";
    Error e = c.Connect(Context::Background());
    ASSERT_TRUE(e);
    EXPECT_TRUE(Has(e, "forward open")) << e.text();
    EXPECT_FALSE(c.Connected());
    c.Route = "1,2";
    EXPECT_FALSE(c.Connect(Context::Background()));
  }
}

// With a 300 ms timeout and a silent server, the read must fail with the timeout error well within
// 3 s and leave the client disconnected; a fresh client's Connect then times out the same way.
TEST(LogixClient, SilentControllerTimesOut) {
  LogixServer server;
  auto c = Connected(server);
  c->Timeout = milliseconds(300);
  server.SetSilent(true);
  auto start = std::chrono::steady_clock::now();
  auto v = c->ReadTag(Context::Background(), "Dint");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrIOTimeout())) << v.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(c->Connected());

  Client fresh(server.address());
  fresh.Timeout = milliseconds(300);
  Error e = fresh.Connect(Context::Background());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(ErrIOTimeout())) << e.text();
}

// After the server drops the link, the batch read fails and the client knows it is disconnected.
// An explicit Connect reopens it, and the changed Dint shows the next read reached the server, on
// a second session.
TEST(LogixClient, DroppedConnectionIsNoticedAndReopened) {
  LogixServer server;
  auto c = Connected(server);
  server.DropConnections();
  std::vector<std::string> names = {"Dint", "Real"};
  auto lost = c->ReadTags(Context::Background(), names);
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(c->Connected());
  ASSERT_FALSE(c->Connect(Context::Background()));
  server.SetDint("Dint", -7);
  auto again = c->ReadTags(Context::Background(), names);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->at("Dint").i, -7);
  EXPECT_EQ(server.Sessions(), 2);
}

// The first batch is refused and the client falls back to reading each name alone, remembering the
// refusal: 1 refused batch plus 3 single reads in each of 3 rounds gives 1 + 9 = 10 requests.
TEST(LogixClient, ControllerWithoutBatchesIsReadTagByTag) {
  LogixServerOptions o;
  o.multipleService = false;
  LogixServer server(o);
  auto c = Connected(server);
  std::vector<std::string> names = {"Dint", "Real", "Line1.Count"};
  for (int round = 0; round < 3; round++) {
    auto got = c->ReadTags(Context::Background(), names);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->at("Line1.Count").i, 42);
  }
  EXPECT_TRUE(c->BatchRefused());
  // Refused once, then never asked again in this session.
  EXPECT_EQ(server.Batches(), 1);
  EXPECT_EQ(server.Requests(), 1 + 3 * 3);
}

// The client itself must refuse each name with "is not a tag name", so the server sees no request
// at all.
TEST(LogixClient, RefusesNamesThatAreNotTags) {
  LogixServer server;
  auto c = Connected(server);
  for (const char* bad : {"", "1abc", "A..B", "A[1,2,3,4]", "A[]", "A.100", "A.7.B", "Program:.X", "A b"}) {
    auto v = c->ReadTag(Context::Background(), bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_TRUE(Has(v.error(), "is not a tag name")) << v.error().text();
  }
  EXPECT_EQ(server.Requests(), 0);
}

// Linear search by exact name; null when absent.
const Symbol* Find(const std::vector<Symbol>& list, const std::string& name) {
  for (const Symbol& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The controller listing hides some names, keeps program entries, gives array dimensions and
// attaches templates with nested member templates. A system structure without an offered template
// gets none. A program listing holds only that program's tags under their full names, and an
// unknown program is refused with the controller's status.
TEST(LogixClient, ListsControllerAndProgramTagsWithTemplates) {
  LogixServer server;
  auto c = Connected(server);
  auto list = c->ListSymbols(Context::Background(), "");
  ASSERT_TRUE(list.ok()) << list.error().text();
  for (const char* hidden : {"Secret", "__Hidden", "Map:Local"}) EXPECT_EQ(Find(*list, hidden), nullptr) << hidden;
  ASSERT_NE(Find(*list, "Program:MainProgram"), nullptr);
  const Symbol* grid = Find(*list, "Grid");
  ASSERT_NE(grid, nullptr);
  // Only the low byte of the type is compared.
  EXPECT_EQ(grid->type & 0xFF, 0xC3);
  EXPECT_EQ(grid->dims, (std::vector<uint32_t>{4, 3}));
  const Symbol* line = Find(*list, "Line1");
  ASSERT_NE(line, nullptr);
  ASSERT_NE(line->tmpl, nullptr);
  EXPECT_EQ(line->tmpl->name, "Line");
  ASSERT_EQ(line->tmpl->members.size(), 7u);
  EXPECT_EQ(line->tmpl->members[1].name, "Running");
  EXPECT_EQ(line->tmpl->members[4].name, "Temps");
  EXPECT_EQ(line->tmpl->members[4].info, 4);
  const Member& stats = line->tmpl->members[3];
  ASSERT_NE(stats.tmpl, nullptr);
  EXPECT_EQ(stats.tmpl->name, "Stats");
  EXPECT_EQ(stats.tmpl->members[2].name, "Rate");
  const Member& part = line->tmpl->members[5];
  ASSERT_NE(part.tmpl, nullptr);
  EXPECT_EQ(part.tmpl->name, "STRING");
  // A system structure whose template isn't offered stays a plain entry.
  const Symbol* timer = Find(*list, "Timer1");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->tmpl, nullptr);

  auto program = c->ListSymbols(Context::Background(), "MainProgram");
  ASSERT_TRUE(program.ok()) << program.error().text();
  ASSERT_EQ(program->size(), 3u);
  EXPECT_NE(Find(*program, "Program:MainProgram.Count"), nullptr);

  auto missing = c->ListSymbols(Context::Background(), "NoProgram");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Has(missing.error(), "Path segment error")) << missing.error().text();
}

TEST(LogixClient, ListsInPagesWhenTheListIsLong) {
  LogixServerOptions o;
  o.extraTags = 300;
  o.largeForwardOpen = false;
  LogixServer server(o);
  auto c = Connected(server);
  int before = server.Requests();
  auto list = c->ListSymbols(Context::Background(), "");
  ASSERT_TRUE(list.ok()) << list.error().text();
  // From the numbers given, 300 × 28 = 8400 bytes in pages of about 500 is some 17 pages, so more
  // than 10 requests is a loose lower bound.
  EXPECT_GT(server.Requests() - before, 10);  // 300 entries of 28 bytes in pages of about 500
  for (int i = 0; i < 300; i++) EXPECT_NE(Find(*list, "Extra" + std::to_string(i)), nullptr) << i;
}

using testsupport::EncapAnswer;
using testsupport::LogixBytes;
using testsupport::LogixPacket;
using testsupport::LogixScriptReply;
using testsupport::MrAnswer;
using testsupport::ScriptedLogixServer;
using testsupport::UnitAnswer;

// Each case scripts one broken answer and checks both the error text and, through keeps, whether
// that fault must drop the connection or leave it usable.
TEST(LogixClient, BrokenAnswersAreErrorsNeverCrashes) {
  using Answer = std::function<LogixScriptReply(const LogixPacket&, uint32_t)>;
  // Wraps a fixed answer so it is addressed to the client's own connection and echoes the
  // request's sequence, leaving only the answer's content wrong.
  auto reply = [](LogixBytes mr) -> Answer {
    return [mr](const LogixPacket& p, uint32_t to) { return LogixScriptReply{UnitAnswer(p, to, p.sequence, mr)}; };
  };
  struct Case {
    const char* what;
    bool batch;
    Answer answer;
    const char* text;
    bool keeps;  // the connection stays usable
  } cases[] = {
      {"announces more than any answer", false,
       [](const LogixPacket& p, uint32_t) { return LogixScriptReply{EncapAnswer(p, {}, 0, 0xFFFF)}; }, "announced",
       false},
      {"cut short", false,
       [](const LogixPacket& p, uint32_t) { return LogixScriptReply{EncapAnswer(p, LogixBytes(10), 0, 100), true}; },
       "closed", false},
      {"refused by the adapter", false,
       [](const LogixPacket& p, uint32_t) { return LogixScriptReply{EncapAnswer(p, {}, 0x65)}; },
       "encapsulation status 0x0065", false},
      {"for another connection", false,
       [](const LogixPacket& p, uint32_t to) {
         // Addressed to to + 1 instead of to, so the reply belongs to a different connection.
         return LogixScriptReply{UnitAnswer(p, to + 1, p.sequence, MrAnswer(0x4C, 0, {0xC4, 0, 1, 0, 0, 0}))};
       },
       "another connection", false},
      {"for another request", false,
       [](const LogixPacket& p, uint32_t to) {
         // Echoes the sequence plus one, so the reply answers a different request.
         return LogixScriptReply{
             UnitAnswer(p, to, static_cast<uint16_t>(p.sequence + 1), MrAnswer(0x4C, 0, {0xC4, 0, 1, 0, 0, 0}))};
       },
       "is for request", false},
      {"for another service", false, reply(MrAnswer(0x4E, 0)), "another service", false},
      {"extended status missing", false, reply({0xCC, 0, 0x04, 5}), "extended status", false},
      {"unknown type", false, reply(MrAnswer(0x4C, 0, {0xEE, 0x00, 1, 2})), "can't decode", true},
      {"half a value", false, reply(MrAnswer(0x4C, 0, {0xC4, 0x00, 1})), "not whole values", true},
      {"no type", false, reply(MrAnswer(0x4C, 0, {0xC4})), "too short", true},
      {"unknown status", false, reply(MrAnswer(0x4C, 0x77)), "unknown status (status 0x77)", true},
      {"batch with too few replies", true, reply(MrAnswer(0x0A, 0, {1, 0, 4, 0, 0xCC, 0, 0, 0})),
       "1 replies for 2 requests", false},
      {"batch reply outside", true, reply(MrAnswer(0x0A, 0, {2, 0, 6, 0, 200, 0, 0xCC, 0, 0, 0})), "lies outside",
       false},
      {"batch reply to another service", true,
       reply(MrAnswer(0x0A, 0, {2, 0, 6, 0, 10, 0, 0xCE, 0, 0, 0, 0xCC, 0, 0, 0})), "another service", false},
      {"empty fragment", false, reply(MrAnswer(0x4C, 0x06, {0xC4, 0})), "empty fragment", true},
  };
  for (const Case& c : cases) {
    ScriptedLogixServer server(c.answer);
    Client client(server.address());
    // A short timeout keeps cases that get no usable answer from stalling the test.
    client.Timeout = milliseconds(500);
    ASSERT_FALSE(client.Connect(Context::Background())) << c.what;
    Error err;
    if (c.batch) {
      // Two names, so the batch cases' scripted batch replies are the ones read.
      std::vector<std::string> names = {"A", "B"};
      auto got = client.ReadTags(Context::Background(), names);
      ASSERT_FALSE(got.ok()) << c.what;
      err = got.error();
    } else {
      auto got = client.ReadTag(Context::Background(), "A");
      ASSERT_FALSE(got.ok()) << c.what;
      err = got.error();
    }
    EXPECT_TRUE(Has(err, c.text)) << c.what << ": " << err.text();
    EXPECT_EQ(client.Connected(), c.keeps) << c.what;
  }
}

}  // namespace
}  // namespace tallywick::cip
