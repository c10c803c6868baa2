// Paired meters in the agent against the fake service and a Modbus device:
// readings sent at once, totals across roll-overs and restarts, queueing and
// late sends in order, every send outcome, pairing, re-pairing, unpairing.
#include <atomic>

#include "core/format.h"
#include "devices/rounds.h"
#include "meters/counters_file.h"
#include "meters/meter_mapping.h"
#include "sources/sources_file.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/modbus_device.h"
#include "support/test_values.h"
#include "unit/agent_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::ModbusDevice;

// The meter side of the service: answers readings with the chosen status
// and keeps the readings it accepted, in the order they arrived.
class MeterService {
 public:
  // Registers the readings handler on the fake service. The handler captures this, so the object
  // must outlive every request the fake can still route to it. Any status other than 200 answers
  // with an error body and records nothing, so refused readings never show up in Accepted.
  explicit MeterService(FakeService& fake) {
    fake.Handle("/api/v1/meters/readings", [this](const FakeRequest& r) {
      // Read once per request, so one answer uses a single status even when a test calls SetStatus
      // meanwhile.
      int status = status_.load();
      if (status != 200) {
        // The agent's notices quote this body: with status 400 the notice ends "refused here (HTTP
        // 400, request rq-1)".
        return FakeAnswer{.status = status, .body = testsupport::ErrorBody("nope", "refused here", "rq-1")};
      }
      Json body = Json::parse(r.body);
      // One lock covers both vectors, so a batch size and its readings are always added together
      // and the getters copy a matching pair.
      std::lock_guard lock(mu_);
      for (const Json& reading : body["readings"]) accepted_.push_back(reading);
      // One entry per accepted request, holding how many readings it carried; the late-send test
      // checks the first entry to see that the waiting readings went in one batch.
      batches_.push_back(body["readings"].size());
      return FakeAnswer{.status = 200, .body = Sprintf(R"({"received":%d})", body["readings"].size())};
    });
  }
  void SetStatus(int s) { status_ = s; }
  std::vector<Json> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<size_t> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Total of the newest accepted reading, or nullopt before any; TotalIs polls this until it
  // equals the wanted value.
  std::optional<double> LastTotal() const {
    std::lock_guard lock(mu_);
    if (accepted_.empty()) return std::nullopt;
    return accepted_.back()["total"].get<double>();
  }

 private:
  // Starts at 200, so every reading is accepted until a test sets a failing status.
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  std::vector<Json> accepted_;
  std::vector<size_t> batches_;
};

// Builds the check-in answer for meter e1. energy decides whether readings may be sent, which the
// no-energy test flips. rateHoursInTotal is only included when positive, so the default of 0
// leaves the field out and the agent gets no factor for totals counted from the rate.
std::string MeterCheckIn(bool energy, double rateHours = 0) {
  Json j = {{"meterId", "e1"}, {"meterName", "Main feed"}, {"utility", "electricity"}, {"unit", "kWh"},
            {"rateUnit", "kW"}, {"plan", {{"energy", energy}}}};
  if (rateHours > 0) j["rateHoursInTotal"] = rateHours;
  return *EncodeJson(j);
}

class MeterAgent : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The default check-in allows energy, so readings are sent unless a test answers otherwise.
    fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = MeterCheckIn(true)});
    dev_.Set("holding", 0, 1234);  // the total
    // With RateScale 0.1 this reads as 25 × 0.1 = 2.5 kW.
    dev_.Set("holding", 1, 25);    // the rate in tenths
  }

  // Writes one paired meter to the saved state, with the token stored only in protected form;
  // readings requests are expected to carry it back as "Bearer meter-token". saveSaved signals
  // failure through a truthy result, hence ASSERT_FALSE.
  void SaveMeter(const std::string& token = "meter-token") {
    SavedMeter mt;
    mt.Server = fake_.URL();
    mt.ProtectedToken = *protect(token);
    mt.MeterID = "e1";
    mt.MeterName = "Main feed";
    mt.Utility = "electricity";
    mt.Unit = "kWh";
    mt.RateUnit = "kW";
    ASSERT_FALSE(saveSaved(dir_, {}, {mt}));
  }

  // Total from holding 0 as uint16, rolling over at 65536, and rate from holding 1 scaled by 0.1.
  // EverySeconds 5 is the lowest interval SaveMeterMapping accepts, so readings come as often as
  // allowed.
  static MeterMapping TotalAndRate() {
    MeterMapping m;
    m.Connection = "c00000001";
    m.Total = Modbus("holding", 0, "uint16");
    m.TotalScale = 1;
    m.WrapsAt = 65536;
    m.Rate = Modbus("holding", 1, "uint16");
    m.RateScale = 0.1;
    m.EverySeconds = 5;
    return m;
  }

  // Saves the meter plus a sources file whose single connection has the ID the mapping names. Port
  // 0 points at the Modbus device; any other port is used as given, which the unreadable-device
  // test sets to a port nothing listens on. A nullopt mapping leaves e1 paired but unmapped.
  void Configure(const std::optional<MeterMapping>& m, int port = 0) {
    SaveMeter();
    tallywick::Sources s;
    Connection c = testsupport::ModbusTo("Meter line", port ? port : dev_.server().port(), 100);
    c.ID = "c00000001";
    s.Connections.push_back(c);
    if (m) s.Meters["e1"] = *m;
    ASSERT_FALSE(saveSources(dir_, s));
  }

  // Shortens the late-send and reader timings so retries and rounds fit in test time; the short
  // Modbus client timeout and request limit let a round against a dead port fail quickly.
  AgentOptions Options() {
    AgentOptions o = AgentTest::Options();  // a "second" is 20 ms: readings every 100 ms
    o.timings.meterLateEvery = 200ms;
    o.reader.second = 10ms;
    o.reader.newRound = newRounds({.modbus = {.clientTimeout = 200ms, .requestLimit = 300ms}});
    return o;
  }

  // Returns the first meter row, or a default MeterView when there is none, so polls can run
  // before the meter appears and after it is removed.
  MeterView Row() {
    View v = agent_->Snapshot();
    return v.Meters.empty() ? MeterView{} : v.Meters.front();
  }
  bool TotalIs(double want) {
    return Eventually([&] { return service_.LastTotal() == want; });
  }
  // Where readings for e1 wait while the service can't take them; tests check that it exists while
  // readings are queued and is gone after unpairing.
  std::string QueueFile() const { return dir_ + "/queue/e1.jsonl"; }

  ModbusDevice dev_;
  // Built from the base fixture's fake_, so the readings handler is in place before any test
  // starts the agent.
  MeterService service_{fake_};
};

TEST_F(MeterAgent, SendsTotalAndRateAtOnceWithTheMetersToken) {
  Configure(TotalAndRate());
  Start(Options());
  // Waits for the first readings request; its Authorization header must carry the token saved by
  // SaveMeter.
  auto req = fake_.WaitForRequest("/api/v1/meters/readings", 1, 10s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization"), "Bearer meter-token");
  Json body = Json::parse(req->body);
  ASSERT_EQ(body["readings"].size(), 1u) << req->body;
  const Json& r = body["readings"][0];
  // Raw 1234 with TotalScale 1; the rate is 25 × 0.1 = 2.5.
  EXPECT_EQ(r["total"], 1234);
  EXPECT_EQ(r["rate"], 2.5);
  EXPECT_TRUE(ParseRFC3339(r["at"].get<std::string>()).ok()) << r.dump();
  EXPECT_TRUE(ParseRFC3339(body["sentAt"].get<std::string>()).ok());

  // The row lags behind the request, so it is polled until the send is marked OK.
  ASSERT_TRUE(Eventually([&] { return Row().LastSentOK; }));
  MeterView row = Row();
  EXPECT_EQ(row.Last, "Total 1234 kWh \xC2\xB7 now 2.5 kW");
  EXPECT_EQ(row.Notice, "");
  EXPECT_EQ(row.Queued, 0);
  EXPECT_FALSE(row.NoEnergy);
  // A total read without wraps never changes the state after the first reading.
  EXPECT_EQ(loadCounters(dir_).at("e1"), (MeterCounter{.Key = counterKey(TotalAndRate()), .Raw = 1234, .Seen = true}));
}

TEST_F(MeterAgent, TotalKeepsRisingThroughRollOversAndARestart) {
  Configure(TotalAndRate());
  // Starts just below the 65536 roll-over.
  dev_.Set("holding", 0, 65000);
  Start(Options());
  ASSERT_TRUE(TotalIs(65000));
  dev_.Set("holding", 0, 200);
  // 200 after 65000 is a roll-over: 65536 + 200 = 65736.
  ASSERT_TRUE(TotalIs(65736)) << service_.LastTotal().value_or(-1);

  // Stopping and destroying the agent leaves the counters file as the last run wrote it: Raw 200
  // with one wrap.
  StopLoop();
  agent_.reset();
  MeterCounters saved = loadCounters(dir_);
  EXPECT_EQ(saved.at("e1").Wraps, 1);
  EXPECT_EQ(saved.at("e1").Raw, 200);

  dev_.Set("holding", 0, 300);
  Start(Options());
  // After the restart the saved wrap still counts: 65536 + 300 = 65836.
  ASSERT_TRUE(TotalIs(65836)) << service_.LastTotal().value_or(-1);
  dev_.Set("holding", 0, 65500);
  // 65536 + 65500 = 131036, with no new wrap because the value rose.
  ASSERT_TRUE(TotalIs(131036));
  dev_.Set("holding", 0, 10);
  // A second roll-over: 2 × 65536 + 10 = 131082.
  ASSERT_TRUE(TotalIs(131082)) << service_.LastTotal().value_or(-1);

  // Every accepted total must be at least the one before it, across both roll-overs and the
  // restart.
  double before = 0;
  for (const Json& r : service_.Accepted()) {
    EXPECT_GE(r["total"].get<double>(), before) << r.dump();
    before = r["total"].get<double>();
  }
  EXPECT_EQ(loadCounters(dir_).at("e1").Wraps, 2);
}

TEST_F(MeterAgent, AFailingServiceQueuesReadingsThatArriveLateInOrder) {
  Configure(TotalAndRate());
  service_.SetStatus(503);
  Start(Options());
  // With 503 every reading is kept; waiting for four shows that several pile up.
  ASSERT_TRUE(Eventually([&] { return Row().Queued >= 4; })) << Row().Queued;
  MeterView row = Row();
  // rfind at position 0 checks that the notice starts with this text; the rest carries the error.
  EXPECT_EQ(row.Notice.rfind("The last reading did not get through: ", 0), 0u) << row.Notice;
  EXPECT_FALSE(row.LastSentOK);
  EXPECT_TRUE(fs::exists(QueueFile()));
  EXPECT_TRUE(service_.Accepted().empty());

  // A new total set before the service recovers marks the freshest reading, so 1300 arriving last
  // shows that the queue went first.
  dev_.Set("holding", 0, 1300);
  service_.SetStatus(200);
  ASSERT_TRUE(Eventually([&] { return Row().Queued == 0 && service_.LastTotal() == 1300; }));
  std::vector<Json> got = service_.Accepted();
  ASSERT_GE(got.size(), 5u);
  // Starts at the clock's zero, so the first reading always passes.
  SystemTime previous{};
  for (const Json& r : got) {
    SystemTime at = *ParseRFC3339(r["at"].get<std::string>());
    // Two readings may share a time when they saw the same round.
    EXPECT_GE(at, previous) << "oldest first";
    previous = at;
  }
  // Batches().front() is the first accepted request, which carries the readings that waited out
  // the outage.
  EXPECT_GE(service_.Batches().front(), 4u) << "the waiting readings go in one batch";
  EXPECT_TRUE(Eventually([&] { return Row().Notice.empty(); }));
}

TEST_F(MeterAgent, ARefusedReadingIsDroppedWithANotice) {
  Configure(TotalAndRate());
  service_.SetStatus(400);
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return !Row().Notice.empty(); }));
  // The notice quotes the error body built by MeterService.
  EXPECT_EQ(Row().Notice, "The server refused the reading: refused here (HTTP 400, request rq-1)") << Row().Notice;
  // A third request while the queue stays empty shows that each refused reading is tried once and
  // dropped, not kept for later.
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/meters/readings", 3, 10s)) << "every reading is tried alone";
  EXPECT_EQ(Row().Queued, 0);
}

TEST_F(MeterAgent, APlanWithoutEnergyStopsSendsUntilACheckInSaysOtherwise) {
  Configure(TotalAndRate());
  service_.SetStatus(403);
  AgentOptions o = Options();
  // Check-ins every 500 ms, so the switch back to energy later is noticed within the test's wait.
  o.timings.checkInEvery = 500ms;
  fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = MeterCheckIn(false)});
  // The first check-in says nothing yet: the first reading is tried and refused.
  fake_.AnswerOnce("/api/v1/devices/check-in", {.status = 503});
  Start(o);
  ASSERT_TRUE(Eventually([&] { return Row().NoEnergy; }));
  EXPECT_EQ(Row().Notice,
            "This plant's plan doesn't include energy, so Corvanta doesn't record the readings. They start again "
            "once the plan includes it.");
  // Counts the readings requests so far; 400 ms spans several reading intervals, so an unchanged
  // count means sends stopped.
  size_t tried = fake_.Requests("/api/v1/meters/readings").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake_.Requests("/api/v1/meters/readings").size(), tried) << "nothing is sent";
  EXPECT_EQ(Row().Queued, 0) << "nothing is queued";
  EXPECT_NE(Row().Last, "") << "readings are still made and shown";

  service_.SetStatus(200);
  // With energy back and the service at 200, the next check-in lets the reading of 1234 through.
  fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = MeterCheckIn(true)});
  ASSERT_TRUE(Eventually([&] { return service_.LastTotal() == 1234; }));
  EXPECT_FALSE(Row().NoEnergy);
  EXPECT_EQ(Row().Notice, "");
}

TEST_F(MeterAgent, AServiceWithoutMeterReadingsQueuesAndWaitsAnHour) {
  Configure(TotalAndRate());
  // A 404 on the readings path is the case where the service can't take meter readings yet.
  service_.SetStatus(404);
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return Row().Queued >= 3; }));
  EXPECT_EQ(Row().Notice, "Corvanta can't take meter readings yet. They wait here and go once it can.");
  // Only one request arrives even though meterLateEvery is 200 ms, so the 404 case does not retry
  // on that delay.
  EXPECT_EQ(fake_.Requests("/api/v1/meters/readings").size(), 1u)
      << "later readings wait behind the first, and the late send waits an hour";
}

TEST_F(MeterAgent, ARevokedTokenRemovesTheMeterWithItsQueueStateAndMapping) {
  Configure(TotalAndRate());
  service_.SetStatus(503);
  Start(Options());
  // Two queued readings and a counters entry exist first, so the checks below show that the
  // revoked token removed them.
  ASSERT_TRUE(Eventually([&] { return Row().Queued >= 2; }));
  ASSERT_TRUE(loadCounters(dir_).count("e1"));
  // A 401 on the next send is taken as the token being revoked.
  service_.SetStatus(401);
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Meters.empty(); }));
  EXPECT_EQ(agent_->Snapshot().Notice,
            "Main feed was unpaired in Corvanta, or its token was revoked. Pair it again to keep sending.");
  EXPECT_FALSE(fs::exists(QueueFile()));
  EXPECT_FALSE(loadCounters(dir_).count("e1"));
  EXPECT_FALSE(agent_->Sources().Meters.count("e1"));
  EXPECT_TRUE(loadSaved(dir_)->Meters.empty());
}

TEST_F(MeterAgent, AnUnreadableDeviceGivesANoticeAndQueuesNothing) {
  Configure(TotalAndRate(), testsupport::FreePort());  // nothing listens there
  Start(Options());
  // The notice names the connection and carries the error in parentheses after it.
  ASSERT_TRUE(Eventually([&] { return Row().Notice.rfind("Can't read Meter line (", 0) == 0; })) << Row().Notice;
  EXPECT_NE(Row().Notice.find("). Readings resume when it can be read."), std::string::npos) << Row().Notice;
  EXPECT_EQ(Row().Queued, 0);
  EXPECT_TRUE(fake_.Requests("/api/v1/meters/readings").empty());

  // Stopping reading the meter takes the notice with it: no reading runs
  // any more that could clear it.
  ASSERT_FALSE(agent_->DeleteMeterMapping("e1"));
  // Checked without polling: the notice is gone as soon as the call returns.
  EXPECT_EQ(Row().Notice, "");
}

TEST_F(MeterAgent, AMeterWithoutMappingOnlyChecksIn) {
  Configure(std::nullopt);
  Start(Options());
  auto check_in = fake_.WaitForRequest("/api/v1/devices/check-in", 1, 10s);
  ASSERT_TRUE(check_in);
  EXPECT_EQ(check_in->Header("Authorization"), "Bearer meter-token");
  // The check-in reports one meter in its health block even without a mapping.
  Json health = Json::parse(check_in->body)["health"];
  EXPECT_EQ(health["meters"], 1);
  // 300 ms would cover three reading intervals of a mapped meter; no reading may be sent.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fake_.Requests("/api/v1/meters/readings").empty());

  // Saving a mapping reads at once.
  ASSERT_FALSE(agent_->SaveMeterMapping("e1", TotalAndRate()));
  EXPECT_TRUE(TotalIs(1234));
  // A meter ID that isn't paired is refused with this text.
  EXPECT_EQ(agent_->SaveMeterMapping("e9", TotalAndRate()).text(), "that meter is no longer paired here");
  MeterMapping bad = TotalAndRate();
  // 4 is just below the 5 to 60 second range.
  bad.EverySeconds = 4;
  EXPECT_EQ(agent_->SaveMeterMapping("e1", bad).text(), "read every 5 to 60 seconds");
  // The stored mapping still equals the one saved before the refusal.
  EXPECT_EQ(agent_->Sources().Meters.at("e1"), TotalAndRate()) << "a refused mapping changes nothing";
}

TEST_F(MeterAgent, ARateCountedTotalGrowsOnceTheCheckInGivesTheFactor) {
  MeterMapping m = TotalAndRate();
  m.CountFromRate = true;
  // No roll-over for a counted total.
  m.WrapsAt = 0;
  m.RateScale = 1;
  dev_.Set("holding", 1, 36000);  // 36000 units an hour: 10 a second
  // rateHoursInTotal 1 gives the agent its factor; without one, the evaluation reports that it
  // needs the meter's units and makes no reading.
  fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = MeterCheckIn(true, 1)});
  Configure(m);
  Start(Options());
  // A total above 1 shows that counting has started, since the first counted reading is 0.
  ASSERT_TRUE(Eventually([&] { return service_.LastTotal().value_or(0) > 1; }));
  std::vector<Json> got = service_.Accepted();
  // Totals counted from a non-negative rate never go down.
  for (size_t i = 1; i < got.size(); i++) EXPECT_GE(got[i]["total"].get<double>(), got[i - 1]["total"].get<double>());
  EXPECT_EQ(loadSaved(dir_)->Meters.at(0).RateHours, 1) << "the factor is kept with the pairing";
}

TEST_F(MeterAgent, UnpairingWhileTheServiceIsDownRemovesTheMeterHere) {
  Configure(TotalAndRate());
  service_.SetStatus(503);
  // The service also refuses the unpair call, so the agent can't tell it.
  fake_.Answer("/api/v1/devices/unpair", {.status = 503});
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return Row().Queued >= 1; }));
  // UnpairMeter still succeeds: the meter is removed here even though the service call failed.
  ASSERT_FALSE(agent_->UnpairMeter(Context::Background(), "e1"));
  EXPECT_TRUE(agent_->Snapshot().Meters.empty());
  EXPECT_EQ(agent_->Snapshot().Notice,
            "Main feed is unpaired here, but Corvanta could not be told. Revoke it under Settings > Devices.");
  EXPECT_FALSE(fs::exists(QueueFile()));
  EXPECT_FALSE(loadCounters(dir_).count("e1"));
  EXPECT_FALSE(agent_->Sources().Meters.count("e1"));
  // The unpair call carried the meter's own token.
  EXPECT_EQ(fake_.Requests("/api/v1/devices/unpair").back().Header("Authorization"), "Bearer meter-token");
  EXPECT_FALSE(agent_->UnpairMeter(Context::Background(), "e1")) << "an unknown meter is no error";
}

TEST_F(MeterAgent, PairingTheSameMeterAgainKeepsItsQueueWrapsAndMapping) {
  Configure(TotalAndRate());
  service_.SetStatus(503);
  // 65000 then 100 gives one wrap while sends fail, so both a queue and a wrap exist before
  // re-pairing.
  dev_.Set("holding", 0, 65000);
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return Row().Queued >= 1; }));
  dev_.Set("holding", 0, 100);
  ASSERT_TRUE(Eventually([&] { return loadCounters(dir_)["e1"].Wraps == 1; }));

  Claim claim;
  claim.Kind = "meter";
  claim.Token = "new-token";
  claim.MeterID = "e1";
  claim.MeterName = "Main feed";
  claim.Unit = "kWh";
  // The claim names the same MeterID as the saved meter, but with a different token.
  ASSERT_FALSE(agent_->adoptMeter(fake_.URL(), "", claim));
  ASSERT_EQ(agent_->Snapshot().Meters.size(), 1u);
  EXPECT_GE(Row().Queued, 1);
  EXPECT_EQ(loadCounters(dir_).at("e1").Wraps, 1);
  EXPECT_TRUE(agent_->Sources().Meters.count("e1"));

  service_.SetStatus(200);
  // 65536 + 100 = 65636: the kept wrap still counts after re-pairing.
  ASSERT_TRUE(Eventually([&] { return Row().Queued == 0 && service_.LastTotal() == 65636; }));
  // Sends after re-pairing use the token from the claim.
  EXPECT_EQ(fake_.Requests("/api/v1/meters/readings").back().Header("Authorization"), "Bearer new-token");
}

TEST_F(MeterAgent, PairsAMeterByCodeUpToTheLimit) {
  // Answer for starting a pairing: a code and secret valid for ten minutes, polled every second.
  Json start;
  start["code"] = "MT-1";
  start["secret"] = "pair-secret";
  start["expiresAt"] = FormatRFC3339(SystemNow() + 10min);
  start["pollSeconds"] = 1;
  fake_.Answer("/api/v1/devices/pairings", {.status = 200, .body = *EncodeJson(start)});
  // The claim answers as paired at once, handing over a meter token and the meter's details.
  fake_.Answer("/api/v1/devices/pairings/claim",
               {.status = 200,
                .body = R"({"result":"paired","kind":"meter","token":"meter-token","meterId":"e1",)"
                        R"("meterName":"Main feed","utility":"electricity","unit":"kWh","rateUnit":"kW"})"});
  testsupport::LogCapture log;
  Start(Options());
  // Starting a meter pairing returns no error, and the snapshot shows its kind while it runs.
  ASSERT_FALSE(agent_->StartPairing(Context::Background(), "meter"));
  EXPECT_EQ(agent_->Snapshot().PairKind, "meter");
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Meters.size() == 1; }));
  MeterView row = Row();
  EXPECT_EQ(row.Name, "Main feed");
  EXPECT_EQ(row.Utility, "electricity");
  EXPECT_EQ(row.Server, fake_.URL());
  EXPECT_FALSE(agent_->Snapshot().Pairing);
  EXPECT_EQ(log.Count("paired to meter Main feed"), 1u);
  auto saved = loadSaved(dir_);
  ASSERT_EQ(saved->Meters.size(), 1u);
  EXPECT_EQ(saved->Meters[0].MeterID, "e1");
  // The plain token must not appear in the state file.
  EXPECT_EQ(Slurp(dir_ + "/state.json").find("meter-token"), std::string::npos) << "stored only protected";
  auto check_in = fake_.WaitForRequest("/api/v1/devices/check-in", 1, 10s);
  ASSERT_TRUE(check_in) << "checked in at once";
  EXPECT_EQ(check_in->Header("Authorization"), "Bearer meter-token");

  // Fill up to the limit: a meter pairing is refused, a machine pairing is not.
  StopLoop();
  agent_.reset();
  std::vector<SavedMeter> many;
  // kMaxMeters saved meters fill the agent, so meter pairing is refused from the start.
  for (int i = 0; i < kMaxMeters; i++) {
    SavedMeter mt;
    mt.Server = fake_.URL();
    mt.ProtectedToken = *protect("t" + std::to_string(i));
    mt.MeterID = "e" + std::to_string(i);
    mt.MeterName = "Meter " + std::to_string(i);
    many.push_back(mt);
  }
  ASSERT_FALSE(saveSaved(dir_, {}, many));
  Start(Options());
  EXPECT_FALSE(agent_->Snapshot().CanAddMeter);
  EXPECT_EQ(agent_->StartPairing(Context::Background(), "meter").text(),
            "this agent already sends for 50 meters, the most one agent can. Install the agent on another PC for "
            "more");
  // The limit applies to meters only.
  EXPECT_FALSE(agent_->StartPairing(Context::Background(), "machine"));
}

}  // namespace
}  // namespace tallywick
