// Pings with mapped data from a Modbus device: what they carry, holding
// them while the device can't be read, and status changes sent at once.
#include "agent/data.h"
#include "devices/rounds.h"
#include "sources/sources_file.h"
#include "support/log_capture.h"
#include "support/modbus_device.h"
#include "support/test_values.h"
#include "unit/agent_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::ModbusDevice;

TEST(MachineDataRules, SentText) {
  Reading full;
  full.Status = "run";
  full.CycleCount = 12;
  full.BadCount = 1;
  full.PartNumber = "A-12";
  full.Custom = {{"temp", 20}, {"speed", 3}};
  Reading custom_status;
  custom_status.Status = "maintenance";
  custom_status.Custom = {{"temp", 20}};
  Reading waiting;
  waiting.Status = "wait";
  waiting.CycleCount = 5;
  struct Case {
    std::optional<Reading> r;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {Reading{}, ""},
      {full, "Run \xC2\xB7 12 cycles \xC2\xB7 1 bad \xC2\xB7 2 metrics"},
      {custom_status, "maintenance \xC2\xB7 1 metric"},
      {waiting, "Waiting \xC2\xB7 5 cycles"},
  };
  for (const Case& c : cases) EXPECT_EQ(sentText(c.r), c.want);
}

TEST(MachineDataRules, AfterARoundOnlyTheMachinesOfThatConnectionAreChecked) {
  Sources s;
  auto map = [&](const std::string& machine, const std::string& connection) {
    tallywick::Mapping m;
    m.Connection = connection;
    s.Mappings[machine] = m;
  };
  map("m-press", "c-a");
  map("m-lathe", "c-b");
  map("m-saw", "c-a");
  using Ids = std::vector<std::string>;
  struct Case {
    std::set<std::string> read;
    Ids want;
  } cases[] = {
      {{"c-a"}, {"m-press", "m-saw"}},
      {{"c-b"}, {"m-lathe"}},
      {{"c-a", "c-b"}, {"m-lathe", "m-press", "m-saw"}},
      {{"c-gone"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(machinesReading(s, c.read), c.want) << ::testing::PrintToString(c.read);
}

TEST(MachineDataRules, Queueable) {
  auto http = [](int status) {
    HTTPError h;
    h.Status = status;
    h.Path = "/api/v1/ping";
    return Error::WithDetail(h.Text(), h);
  };
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error::New("connection refused"), true},
      {http(408), true},
      {http(429), true},
      {http(500), true},
      {http(503), true},
      {http(400), false},
      {http(404), false},
      {http(413), false},
  };
  for (const Case& c : cases) EXPECT_EQ(queueable(c.err), c.want) << c.err.text();
}

class MachineData : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    dev_.Set("holding", 0, 1);    // status code: 1 run, 2 down
    dev_.Set("holding", 1, 12);   // cycles
    dev_.Set("holding", 2, 215);  // temperature in tenths
  }

  // A pairing of m1 and a hand-written sources file mapping it to the device.
  void Configure(int interval) {
    SaveMachines(1, interval);
    tallywick::Sources s;
    Connection c = testsupport::ModbusTo("Press line", dev_.server().port(), 100);
    c.ID = "c00000001";
    s.Connections.push_back(c);
    tallywick::Mapping m;
    m.Connection = c.ID;
    m.Rules.push_back({Modbus("holding", 0, "uint16"), "eq", 1, "run"});
    m.Rules.push_back({Modbus("holding", 0, "uint16"), "eq", 2, "down"});
    m.Cycles = Modbus("holding", 1, "uint16");
    m.Metrics.push_back({"temp", Modbus("holding", 2, "uint16"), 0.1, 0});
    s.Mappings["m1"] = m;
    ASSERT_FALSE(saveSources(dir_, s));
  }

  AgentOptions Options() {
    AgentOptions o = AgentTest::Options();
    o.reader.second = 10ms;
    o.reader.newRound = newRounds({.modbus = {.clientTimeout = 200ms, .requestLimit = 300ms}});
    return o;
  }

  // The body of ping n (1-based) as JSON; null when it had none.
  Json PingBody(size_t n) {
    auto ping = fake_.WaitForRequest("/api/v1/ping", n, 10s);
    EXPECT_TRUE(ping) << "ping " << n;
    if (!ping || ping->body.empty()) return nullptr;
    return Json::parse(ping->body);
  }

  ModbusDevice dev_;
};

TEST_F(MachineData, PingsCarryTheMappedValues) {
  Configure(10);
  Start(Options());
  Json body = PingBody(1);
  EXPECT_EQ(body, Json::parse(R"({"status":"run","cycleCount":12,"custom":{"temp":21.5}})")) << body.dump();
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.at(0).Sent != ""; }));
  EXPECT_EQ(agent_->Snapshot().Machines.at(0).Sent, "Run \xC2\xB7 12 cycles \xC2\xB7 1 metric");
}

TEST_F(MachineData, APlanWithoutMetricsSendsOnlyTheStatus) {
  Configure(10);
  fake_.Answer("/api/v1/devices/check-in",
               {.status = 200,
                .body = R"({"machineId":"m1","machineName":"Press 1","intervalSeconds":10,)"
                        R"("plan":{"metrics":false,"minPingIntervalSeconds":10}})"});
  Start(Options());
  ASSERT_TRUE(Eventually([&] {
    auto plan = agent_->Snapshot().Machines.at(0).Plan;
    return plan && !plan->Metrics;
  }));
  EXPECT_EQ(PingBody(1), Json::parse(R"({"status":"run"})"));
  EXPECT_EQ(PingBody(2), Json::parse(R"({"status":"run"})"));
}

TEST_F(MachineData, AnUnreadableDeviceStopsThePingsUntilItAnswers) {
  testsupport::LogCapture log;
  dev_.SilentAt("holding", 0);
  Configure(10);
  Start(Options());
  // The reason names the connection and the failure, in plain words.
  const std::string want = "Can't read Press line (127.0.0.1:" + std::to_string(dev_.server().port()) +
                           " took the connection but didn't answer";
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.at(0).Notice.rfind(want, 0) == 0; }, 3s))
      << agent_->Snapshot().Machines.at(0).Notice;
  const std::string notice = agent_->Snapshot().Machines.at(0).Notice;
  EXPECT_NE(notice.find(
                ", so this machine isn't pinging and shows No signal in Corvanta. It starts again by itself "
                "once the agent can read it."),
            std::string::npos)
      << notice;
  // Several intervals pass without a ping and with one log line.
  Context::Background().SleepFor(600ms);
  EXPECT_TRUE(fake_.Requests("/api/v1/ping").empty());
  EXPECT_EQ(log.Count("not pinging for Press 1: Can't read Press line ("), 1u);

  dev_.Answer("holding", 0);
  Json body = PingBody(1);
  EXPECT_EQ(body.value("status", ""), "run");
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.at(0).Notice.empty(); }));
}

TEST_F(MachineData, AStatusChangeIsSentAtOnce) {
  Configure(3600);  // an interval far longer than the test
  Start(Options());
  EXPECT_EQ(PingBody(1).value("status", ""), "run");
  dev_.Set("holding", 0, 2);
  EXPECT_EQ(PingBody(2).value("status", ""), "down");
  // An unchanged status brings nothing forward.
  Context::Background().SleepFor(500ms);
  EXPECT_EQ(fake_.Requests("/api/v1/ping").size(), 2u);
}

// Rounds that end while a ping is out are passed over for it; a status
// that changed after the ping was built goes as soon as it is back, not an
// interval later.
TEST_F(MachineData, AStatusChangeDuringAPingIsSentWhenItReturns) {
  Configure(3600);
  fake_.AnswerOnce("/api/v1/ping", {.status = 200, .delay = 600ms});
  Start(Options());
  EXPECT_EQ(PingBody(1).value("status", ""), "run");
  dev_.Set("holding", 0, 2);  // while the first ping waits for its answer
  EXPECT_EQ(PingBody(2).value("status", ""), "down");
}

// A ping the service answered, even with a refusal, is not retried by the
// status watcher before the interval; a run of refusals is logged once.
TEST_F(MachineData, ARefusedPingWaitsForTheIntervalAndIsLoggedOnce) {
  testsupport::LogCapture log;
  Configure(3600);
  fake_.Answer("/api/v1/ping", {.status = 403});
  Start(Options());
  EXPECT_EQ(PingBody(1).value("status", ""), "run");
  Context::Background().SleepFor(500ms);  // 25 of this agent's seconds, many reader rounds
  EXPECT_EQ(fake_.Requests("/api/v1/ping").size(), 1u);
  // A new status still goes at once, once.
  dev_.Set("holding", 0, 2);
  EXPECT_EQ(PingBody(2).value("status", ""), "down");
  Context::Background().SleepFor(500ms);
  EXPECT_EQ(fake_.Requests("/api/v1/ping").size(), 2u);
  EXPECT_EQ(log.Count("ping for Press 1 failed: "), 1u);
  // The recovery is logged once too.
  fake_.Answer("/api/v1/ping", {.status = 200});
  dev_.Set("holding", 0, 1);
  EXPECT_EQ(PingBody(3).value("status", ""), "run");
  ASSERT_TRUE(Eventually([&] { return log.Count("pings for Press 1 get through again") == 1; }));
}

// The plan is not kept across starts: the first ping waits for the first
// check-in, so a plan without metrics holds from the first ping on.
TEST_F(MachineData, TheFirstPingFollowsThePlanOfTheFirstCheckIn) {
  Configure(10);
  fake_.Answer("/api/v1/devices/check-in",
               {.status = 200,
                .body = R"({"machineId":"m1","machineName":"Press 1","intervalSeconds":10,)"
                        R"("plan":{"metrics":false,"minPingIntervalSeconds":10}})",
                .delay = 300ms});
  Start(Options());
  EXPECT_EQ(PingBody(1), Json::parse(R"({"status":"run"})"));
}

// Without an answer about the plan, pings carry everything, as before.
TEST_F(MachineData, AFailedFirstCheckInLetsThePingsCarryEverything) {
  Configure(10);
  fake_.Answer("/api/v1/devices/check-in", {.status = 503});
  Start(Options());
  EXPECT_EQ(PingBody(1), Json::parse(R"({"status":"run","cycleCount":12,"custom":{"temp":21.5}})"));
}

TEST_F(MachineData, AReadingOfAFailedPingArrivesLate) {
  Configure(10);
  fake_.AnswerOnce("/api/v1/ping", {.status = 503});
  Start(Options());
  auto late = fake_.WaitForRequest("/api/v1/ping/late", 1, 10s);
  ASSERT_TRUE(late);
  // The refused reading comes first; on a slow machine a later ping may
  // have queued another behind it before the late send began.
  Json readings = Json::parse(late->body)["pings"];
  ASSERT_GE(readings.size(), 1u) << late->body;
  EXPECT_EQ(readings[0].value("status", ""), "run");
  EXPECT_EQ(readings[0].value("cycleCount", 0), 12);
  EXPECT_TRUE(readings[0].contains("at"));
  EXPECT_EQ(fake_.Requests("/api/v1/ping").front().body,
            R"({"status":"run","cycleCount":12,"custom":{"temp":21.5}})");
}

TEST_F(MachineData, AStatusQueuedBehindWaitingReadingsIsNotSentAgainAndAgain) {
  Configure(3600);
  fake_.Answer("/api/v1/ping", {.status = 503});
  fake_.Answer("/api/v1/ping/late", {.status = 503});
  Start(Options());
  EXPECT_EQ(PingBody(1).value("status", ""), "run");  // refused: queued
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.at(0).Queued == 1; }));
  dev_.Set("holding", 0, 2);
  EXPECT_EQ(PingBody(2), nullptr) << "the new status waits behind the queued reading";
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.at(0).Queued == 2; }));
  // Many "seconds" of this agent pass; the queued status counts as on its way.
  Context::Background().SleepFor(500ms);
  EXPECT_EQ(fake_.Requests("/api/v1/ping").size(), 2u);
  EXPECT_EQ(agent_->Snapshot().Machines.at(0).Queued, 2);
}

}  // namespace
}  // namespace tallywick
