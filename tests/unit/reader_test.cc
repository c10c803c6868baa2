// The poll reader: back-off, and Modbus rounds against a scripted Modbus
// server on 127.0.0.1.
#include "sources/reader.h"
#include "devices/rounds.h"
#include "sources/connection_type.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "support/log_capture.h"
#include "support/modbus_device.h"
#include "support/modbus_script_server.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::Modbus;
using testsupport::ModbusDevice;
using testsupport::ModbusRequestFrame;
using testsupport::ModbusTo;
using testsupport::ScriptedModbusServer;
using testsupport::ScriptedReply;

TEST(ReaderBackoff, FailuresBackOffButNeverBelowThePollInterval) {
  struct Case {
    Duration poll;
    std::vector<bool> results;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {5s, {false, false, false, false, false, false, false}, {5s, 5s, 5s, 8s, 16s, 30s, 30s}},
      {100ms, {false, false, false, true, false}, {1s, 2s, 4s, 100ms, 1s}},
      {60s, {false, false}, {60s, 60s}},
  };
  for (const Case& c : cases) {
    Duration backoff = Duration::zero();
    std::vector<Duration> got;
    for (bool ok : c.results) got.push_back(nextWait(c.poll, ok, backoff));
    EXPECT_EQ(got, c.want);
  }
}

ReaderOptions FastOptions(Duration timeout = 300ms, Duration limit = 500ms) {
  ReaderOptions o;
  o.second = 10ms;
  o.newRound = newRounds({.modbus = {.clientTimeout = timeout, .requestLimit = limit}});
  return o;
}

// Waits up to 10 seconds for `done`, checking at every round's end and
// every 10 ms (idle rounds signal nobody).
template <class Pred>
bool WaitFor(Reader& r, Pred done) {
  const SteadyTime until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    r.Changed().Wait(Context::Background(), r.Changed().Generation(),
                     std::chrono::steady_clock::now() + 10ms);
  }
  return true;
}

// Waits for a round that starts after now to end.
bool WaitForRound(Reader& r) {
  const uint64_t mark = r.Mark();
  return WaitFor(r, [&] { return r.ReadSince(mark); });
}

// Waits for the first round to end.
bool WaitForFirstRound(Reader& r) {
  return WaitFor(r, [&] { return r.State().readAt != SystemTime{}; });
}

// A round without a socket: each read gives the next scripted outcome, so
// the reader's schedule and health can be driven exactly.
class ScriptedRound : public Round {
 public:
  struct Step {
    uint16_t word;        // holding 0, when the round succeeds
    std::string failure;  // the round fails with this, when set
  };
  explicit ScriptedRound(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Error read(const Context&, const RoundInput& in, RoundData& out) override {
    std::lock_guard lock(mu_);
    const Step step = steps_[std::min(reads_, steps_.size() - 1)];
    reads_++;
    versions_.insert(in.version);
    if (!step.failure.empty()) return Error::New(step.failure);
    out.blocks.push_back({"holding", 0, {step.word}, "", 1});
    return {};
  }
  void close() override { closes_++; }
  size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::atomic<int> closes_{0};

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t reads_ = 0;
  std::set<uint64_t> versions_;
};

TEST(ReaderWithAFakeRound, HealthFollowsTheRoundsAndEachResultIsOneRound) {
  testsupport::LogCapture log;
  ScriptedRound* round = nullptr;
  ReaderOptions o;
  o.second = 1ms;
  o.newRound = [&](const Connection&) {
    auto r = std::make_unique<ScriptedRound>(std::vector<ScriptedRound::Step>{
        {1, ""}, {0, "link down"}, {0, "link down"}, {0, "link down"}, {7, ""}});
    round = r.get();
    return r;
  };
  Connection c = ModbusTo("Press line", 1, 100);
  auto r = Reader::startReader({Modbus("holding", 0, "uint16")}, nullptr, nullptr, c, o);
  ASSERT_TRUE(WaitForFirstRound(*r));
  std::shared_ptr<const RoundData> first = r->Latest();
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(r->ValueIn(*first, Modbus("holding", 0, "uint16")), (Value{1, true}));

  // Three failed rounds: one failure run, logged once, its start kept.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(WaitForRound(*r));
  std::shared_ptr<const RoundData> failed = r->Latest();
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->lastErr, "link down");
  EXPECT_NE(failed->failedAt, SystemTime{});
  EXPECT_LE(failed->failedAt, failed->readAt);
  EXPECT_EQ(r->ValueIn(*failed, Modbus("holding", 0, "uint16")).Err, "link down");
  EXPECT_EQ(log.Count("can't read Press line: link down"), 1u);

  ASSERT_TRUE(WaitFor(*r, [&] { return r->State().ok; }));
  EXPECT_EQ(r->Value(Modbus("holding", 0, "uint16")), (Value{7, true}));
  EXPECT_EQ(r->State().failedAt, SystemTime{});
  // Results already handed out never change.
  EXPECT_EQ(r->ValueIn(*first, Modbus("holding", 0, "uint16")), (Value{1, true}));
  EXPECT_EQ(r->ValueIn(*failed, Modbus("holding", 0, "uint16")).Err, "link down");

  // With nothing to read the round closes its link and reads nothing.
  const size_t reads = round->reads();
  r->setPoints({});
  ASSERT_TRUE(WaitFor(*r, [&] { return round->closes_ > 0; }));
  const uint64_t mark = r->Mark();
  ASSERT_TRUE(WaitFor(*r, [&] { return r->ReadSince(mark + 2); }));
  EXPECT_EQ(round->reads(), reads);
  r->Stop();
}

TEST(ReaderWithAFakeRound, NotifiesOnlyWhenValuesOrHealthChange) {
  ScriptedRound* round = nullptr;
  ReaderOptions o;
  o.second = 1ms;
  o.newRound = [&](const Connection&) {
    auto r = std::make_unique<ScriptedRound>(std::vector<ScriptedRound::Step>{
        {1, ""}, {1, ""}, {1, ""}, {2, ""}, {2, ""}, {0, "link down"}, {0, "link down"}, {2, ""}});
    round = r.get();
    return r;
  };
  std::mutex mu;
  std::vector<size_t> notifiedAfter;  // the number of rounds read at each call
  auto r = Reader::startReader(
      {Modbus("holding", 0, "uint16")},
      [&] {
        std::lock_guard lock(mu);
        notifiedAfter.push_back(round->reads());
      },
      nullptr, ModbusTo("Press line", 1, 100), o);
  // The callback runs before the next round starts: once round 13 has
  // ended, every call for the first 12 has been made.
  ASSERT_TRUE(WaitFor(*r, [&] { return round->reads() >= 13 && r->ReadSince(12); }));
  {
    std::lock_guard lock(mu);
    // The first round, the change to 2, the failure, the recovery; the
    // repeats of each (the second failed round too) call nobody.
    EXPECT_EQ(notifiedAfter, (std::vector<size_t>{1, 4, 6, 8}));
  }
  // New points are news even when they read the same value.
  const size_t before = round->reads();
  r->setPoints({Modbus("holding", 0, "uint16")});
  ASSERT_TRUE(WaitFor(*r, [&] { return round->reads() >= before + 3; }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(notifiedAfter.size(), 5u);
    EXPECT_GT(notifiedAfter.back(), before);
  }
  r->Stop();
}

TEST(Reader, ReadsPointsAndDecodesOnRequest) {
  ModbusDevice dev;
  dev.Set("holding", 100, 0x0001);
  dev.Set("holding", 101, 0x0002);
  dev.Set("holding", 102, 0xFFFF);
  dev.Set("coil", 3, 1);
  std::atomic<int> notified = 0;
  auto r = Reader::startReader(
      {Modbus("holding", 100, "uint32"), Modbus("holding", 102, "int16"), Modbus("coil", 3, "bool")},
      [&] { notified++; }, nullptr, ModbusTo("Press line", dev.server().port(), 60000), FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  EXPECT_TRUE(r->Fresh());
  EXPECT_EQ(r->Value(Modbus("holding", 100, "uint32")), (Value{65538, true}));
  EXPECT_EQ(r->Value(Modbus("holding", 101, "uint32", true)).V, 0x0002 + 0xFFFF * 65536.0);
  EXPECT_EQ(r->Value(Modbus("holding", 102, "int16")), (Value{-1, true}));
  EXPECT_EQ(r->Value(Modbus("coil", 3, "bool")), (Value{1, true}));
  EXPECT_EQ(r->Raw("holding", 102), std::optional<uint16_t>(0xFFFF));
  EXPECT_EQ(r->Raw("holding", 103), std::nullopt);
  EXPECT_EQ(r->Value(Modbus("holding", 500, "uint16")).Err, "not read yet");

  const ReaderState s = r->State();
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.ok);
  EXPECT_NE(s.readAt, SystemTime{});
  EXPECT_EQ(s.failedAt, SystemTime{});
  EXPECT_TRUE(WaitFor(*r, [&] { return notified.load() >= 1; })) << "notified after the round";
  r->Stop();
  // Two blocks for three points: holding 100-102 and coil 3.
  EXPECT_EQ(dev.server().requests().size(), 2u);
}

TEST(Reader, ExceptionAnswerRefusesOnlyItsBlock) {
  ModbusDevice dev;
  dev.Set("holding", 0, 42);
  dev.Set("input", 7, 9);  // input 8 is unmapped, so the block 7-8 is refused
  auto r = Reader::startReader({Modbus("holding", 0, "uint16"), Modbus("input", 7, "uint32")}, nullptr,
                               nullptr, ModbusTo("Press line", dev.server().port(), 60000), FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  const ReaderState s = r->State();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.failedAt, SystemTime{});
  EXPECT_EQ(r->Value(Modbus("holding", 0, "uint16")), (Value{42, true}));
  const Value refused = r->Value(Modbus("input", 7, "uint32"));
  EXPECT_FALSE(refused.OK);
  EXPECT_NE(refused.Err.find("Modbus exception 2"), std::string::npos) << refused.Err;
}

// Behind a gateway, exceptions 10 and 11 mean the device itself is gone:
// the round fails like a broken link (logged once, values unknown), while
// any other exception refuses only its addresses. The gateway's connection
// stays open either way.
TEST(Reader, GatewayExceptionsFailTheRoundOthersRefuseTheirBlock) {
  struct Case {
    uint8_t code;
    bool fails;
  } cases[] = {{10, true}, {11, true}, {2, false}, {4, false}, {6, false}};
  for (const Case& c : cases) {
    testsupport::LogCapture log;
    ModbusDevice dev;
    dev.Set("holding", 0, 1);
    dev.Set("holding", 10, 2);
    dev.ExceptionAt("holding", 10, c.code);
    auto r = Reader::startReader({Modbus("holding", 0, "uint16"), Modbus("holding", 10, "uint16")}, nullptr,
                                 nullptr, ModbusTo("Press line", dev.server().port(), 50), FastOptions());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(WaitForRound(*r));
    const ReaderState s = r->State();
    const Value v = r->Value(Modbus("holding", 10, "uint16"));
    EXPECT_FALSE(v.OK) << int(c.code);
    EXPECT_NE(v.Err.find(Sprintf("Modbus exception %d", c.code)), std::string::npos) << v.Err;
    EXPECT_EQ(s.ok, !c.fails) << int(c.code);
    if (c.fails) {
      EXPECT_EQ(s.lastErr.rfind("the gateway answered but the device behind it did not; check the device "
                                "and its serial line: ", 0), 0u) << s.lastErr;
      EXPECT_EQ(log.Count("can't read Press line: the gateway answered but the device behind it did not"), 1u);
    } else {
      EXPECT_EQ(r->Value(Modbus("holding", 0, "uint16")), (Value{1, true}));
      EXPECT_EQ(log.Count("can't read Press line"), 0u);
    }
    EXPECT_EQ(dev.server().accepted(), 1) << "the gateway's connection is kept";
    // The device comes back: the next round reads it.
    dev.ExceptionAt("holding", 10, 0);
    ASSERT_TRUE(WaitForRound(*r));
    ASSERT_TRUE(WaitForRound(*r));
    EXPECT_TRUE(r->State().ok) << int(c.code);
    EXPECT_EQ(r->Value(Modbus("holding", 10, "uint16")), (Value{2, true}));
    r->Stop();
  }
}

TEST(Reader, TimeoutFailsTheRoundAndLogsOncePerRun) {
  testsupport::LogCapture log;
  ModbusDevice dev;
  for (int a : {0, 10, 20}) dev.Set("holding", a, 1);
  dev.SilentAt("holding", 0);
  auto r = Reader::startReader(
      {Modbus("holding", 0, "uint16"), Modbus("holding", 10, "uint16"), Modbus("holding", 20, "uint16")},
      nullptr, nullptr, ModbusTo("Press line", dev.server().port(), 50), FastOptions());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(WaitForRound(*r));
  r->Stop();

  const ReaderState s = r->State();
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.failedAt, SystemTime{});
  EXPECT_FALSE(s.lastErr.empty());
  for (int a : {0, 10, 20}) EXPECT_EQ(r->Value(Modbus("holding", a, "uint16")).Err, s.lastErr) << a;
  // Only the first block was ever asked for.
  for (const ModbusRequestFrame& req : dev.server().requests()) EXPECT_EQ(req.address, 0);
  EXPECT_EQ(log.Count("can't read Press line: "), 1u);
}

TEST(Reader, RecoveryClearsTheFailureAndTheNextRunLogsAgain) {
  testsupport::LogCapture log;
  ModbusDevice dev;
  dev.SilentAt("holding", 0);
  auto r = Reader::startReader({Modbus("holding", 0, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press line", dev.server().port(), 50), FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  EXPECT_NE(r->State().failedAt, SystemTime{});
  // Recover by pointing the reader at a point that answers.
  dev.Set("holding", 1, 5);
  r->setPoints({Modbus("holding", 1, "uint16")});
  ASSERT_TRUE(WaitForRound(*r));
  ASSERT_TRUE(WaitForRound(*r));
  EXPECT_EQ(r->State().failedAt, SystemTime{});
  EXPECT_EQ(r->State().lastErr, "");
  r->setPoints({Modbus("holding", 0, "uint16")});
  ASSERT_TRUE(WaitForRound(*r));
  ASSERT_TRUE(WaitForRound(*r));
  r->Stop();
  EXPECT_EQ(log.Count("can't read Press line: "), 2u);
}

TEST(Reader, NewPointsAreReadAtOnceAndStaleUntilThen) {
  ModbusDevice dev;
  dev.Set("holding", 1, 11);
  dev.Set("holding", 2, 22);
  // A long poll interval: only the wake from setPoints can bring a round.
  auto r = Reader::startReader({Modbus("holding", 1, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press line", dev.server().port(), 3'600'000), FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  ASSERT_TRUE(r->Fresh());
  const uint64_t mark = r->Mark();
  r->setPoints({Modbus("holding", 1, "uint16"), Modbus("holding", 2, "uint16")});
  // Stale until a round that began after the change has ended (on a loaded
  // machine that round may already be over).
  const bool fresh = r->Fresh();
  if (!r->ReadSince(mark)) {
    EXPECT_FALSE(fresh);
  }
  ASSERT_TRUE(WaitFor(*r, [&] { return r->ReadSince(mark); }));
  EXPECT_TRUE(r->Fresh());
  EXPECT_EQ(r->Value(Modbus("holding", 2, "uint16")), (Value{22, true}));
}

TEST(Reader, WatchesAreReadWithoutMakingTheReaderStale) {
  ModbusDevice dev;
  dev.Set("input", 3, 7);
  dev.Set("input", 4, 8);
  auto r = Reader::startReader({}, nullptr, nullptr, ModbusTo("Press line", dev.server().port(), 3'600'000),
                               FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  ASSERT_TRUE(r->Fresh());
  EXPECT_FALSE(r->State().active);
  const uint64_t mark = r->Mark();
  auto remove = r->AddWatch({"input", 3, 4, {}});
  EXPECT_TRUE(r->Fresh());
  EXPECT_TRUE(r->State().active);
  ASSERT_TRUE(WaitFor(*r, [&] { return r->ReadSince(mark); }));
  EXPECT_EQ(r->Raw("input", 4), std::optional<uint16_t>(8));
  remove();
  EXPECT_FALSE(r->State().active);
  r->Stop();
  remove();  // harmless after the reader stopped
}

// A page that adds a watch to an idle reader sees "Connecting" until a round
// has read it, never the health of the empty round before ("read in 0 ms").
TEST(Reader, AnAddedWatchIsUnknownUntilARoundReadsIt) {
  ScriptedModbusServer silent([](const ModbusRequestFrame&, int) { return ScriptedReply{}; });
  auto r = Reader::startReader({}, nullptr, nullptr, ModbusTo("Press line", silent.port(), 3'600'000),
                               FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  EXPECT_TRUE(r->State().ok) << "an idle reader is healthy";
  const uint64_t mark = r->Mark();
  auto remove = r->AddWatch({"input", 3, 4, {}});
  ReaderState s = r->State();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.readAt, SystemTime{});
  EXPECT_EQ(s.took, Duration{});
  ASSERT_TRUE(WaitFor(*r, [&] { return r->ReadSince(mark); }));
  s = r->State();
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.failedAt, SystemTime{}) << "the device never answers: the failure shows";
  EXPECT_FALSE(s.lastErr.empty());
  remove();
  r->Stop();
}

TEST(Reader, IdleReaderClosesItsLinkAndStaysQuiet) {
  ModbusDevice dev;
  dev.Set("holding", 0, 1);
  auto r = Reader::startReader({Modbus("holding", 0, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press line", dev.server().port(), 20), FastOptions());
  ASSERT_TRUE(WaitForFirstRound(*r));
  r->setPoints({});
  ASSERT_TRUE(dev.server().WaitForClosed(1));
  ASSERT_TRUE(WaitForRound(*r));
  const ReaderState s = r->State();
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(r->Fresh());
  EXPECT_EQ(r->Value(Modbus("holding", 0, "uint16")).Err, "not read yet");
  // Rounds go on every 20 ms, but with nothing new they wake nobody.
  const uint64_t seen = r->Changed().Generation();
  const uint64_t mark = r->Mark();
  ASSERT_TRUE(WaitFor(*r, [&] { return r->ReadSince(mark + 5); }));
  r->Stop();
  EXPECT_EQ(r->Changed().Generation(), seen);
}

TEST(Reader, StopEndsARoundWaitingOnASilentDevice) {
  ModbusDevice dev;
  dev.SilentAt("holding", 0);
  ReaderOptions slow = FastOptions(1h, 1h);
  auto r = Reader::startReader({Modbus("holding", 0, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press line", dev.server().port(), 100), slow);
  ASSERT_TRUE(dev.server().WaitForRequests(1));
  r->Stop();  // would hang for an hour if the request were not aborted
  const ReaderState s = r->State();
  EXPECT_EQ(s.readAt, SystemTime{}) << "a cancelled round changes nothing";
  EXPECT_EQ(r->Value(Modbus("holding", 0, "uint16")).Err, "not read yet");
}

// "sources.json" is trusted on load; a hand-edited interval of 0 must not
// turn the reader into a loop hammering the device.
TEST(Reader, NeverPollsFasterThanTheChecksAllow) {
  ModbusDevice dev;
  dev.Set("holding", 0, 1);
  ReaderOptions o = FastOptions();
  o.second = 1s;  // the real unit: the floor is 100 ms
  auto r = Reader::startReader({Modbus("holding", 0, "uint16")}, nullptr, nullptr,
                               ModbusTo("Press line", dev.server().port(), 0), o);
  ASSERT_TRUE(WaitForFirstRound(*r));
  const size_t before = dev.server().requests().size();
  Context::Background().SleepFor(500ms);
  const size_t rounds = dev.server().requests().size() - before;
  r->Stop();
  EXPECT_LE(rounds, 7u) << "at most one round per 100 ms";
  EXPECT_GE(rounds, 1u);
}

TEST(Reader, NamedConnectionsWithoutTheirClientFailWithAText) {
  for (const char* type : {"opcua"}) {
    Connection c;
    c.ID = "c00000002";
    c.Name = "Line PLC";
    c.Type = type;
    c.PollMS = 50;
    // A build without this type's client makes no round for it.
    ReaderOptions o = FastOptions();
    o.newRound = [](const Connection&) -> std::unique_ptr<Round> { return nullptr; };
    auto r = Reader::startReader({testsupport::Named("Counter")}, nullptr, nullptr, c, o);
    ASSERT_TRUE(WaitForFirstRound(*r));
    const ReaderState s = r->State();
    EXPECT_FALSE(s.ok) << type;
    EXPECT_NE(s.lastErr.find(typeName(type)), std::string::npos) << s.lastErr;
    EXPECT_EQ(r->Value(testsupport::Named("Counter")).Err, s.lastErr);

    auto idle = Reader::startReader({}, nullptr, nullptr, c, o);
    ASSERT_TRUE(WaitForFirstRound(*idle));
    EXPECT_TRUE(idle->State().ok) << type;
  }
}

}  // namespace
}  // namespace tallywick
