// The agent core against the fake service: pairing, pings, check-ins, late
// sends and the snapshot the setup page reads.
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "agent/ping_log.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/log_capture.h"
#include "unit/agent_fixture.h"

namespace tallywick {
namespace {

TEST(AgentRules, IntervalBelowTenSecondsCountsAsSixty) {
  // With default timings, one unit of `second` is a real second: intervals of 10 and above stay as
  // they are, and anything below 10, including 0, becomes 60 s.
  AgentTimings t;
  struct Case {
    int64_t seconds;
    Duration want;
  } cases[] = {{0, 60s}, {5, 60s}, {9, 60s}, {10, 10s}, {300, 300s}};
  for (const auto& c : cases) {
    SavedMachine m;
    m.IntervalSeconds = c.seconds;
    EXPECT_EQ(Agent::interval(m, t), c.want) << c.seconds;
  }
}

// shorten trims outer blanks, then cuts to at most `max` code points, with the last one given to
// an ellipsis (U+2026, three bytes): 300 x with a limit of 200 give 199 x plus the ellipsis.
TEST(AgentRules, Shorten) {
  std::string long_text(300, 'x');
  std::string got = shorten(long_text, 200);
  EXPECT_EQ(got, std::string(199, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(shorten("  short  ", 200), "short");
  // "abc def" cut to 5 would keep "abc " plus the ellipsis; the blank before the cut is trimmed,
  // giving "abc" plus the ellipsis.
  EXPECT_EQ(shorten("abc def", 5), "abc\xE2\x80\xA6") << "trailing blanks of the cut are trimmed";
  // Code points, not bytes: four e-acute fit in four.
  EXPECT_EQ(shorten("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  // Five two-byte characters with a limit of 4: three are kept and the fourth place goes to the
  // ellipsis.
  EXPECT_EQ(shorten("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

// The machine name is quoted with its own quotes escaped. `result` is ok, the HTTP status, or
// "error"; request and error are added only when present.
TEST(AgentRules, PingLogLine) {
  HTTPError h;
  h.Status = 502;
  h.Path = "/api/v1/ping";
  // WithDetail attaches the HTTP status, so the line shows result=502 instead of result=error.
  Error http = Error::WithDetail(h.Text(), h);
  struct Case {
    std::string request;
    Error err;
    std::string want;
  } cases[] = {
      {"", {}, "ping machine=\"Press \\\"4\\\"\" result=ok ms=120"},
      {"req-1", {}, "ping machine=\"Press \\\"4\\\"\" result=ok ms=120 request=req-1"},
      {"req-2", http,
       "ping machine=\"Press \\\"4\\\"\" result=502 ms=120 request=req-2 error=\"HTTP 502 from "
       "/api/v1/ping\""},
      {"", Error::New("dial failed"),
       "ping machine=\"Press \\\"4\\\"\" result=error ms=120 error=\"dial failed\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pingLogLine("Press \"4\"", 120ms, c.request, c.err), c.want);
}

TEST_F(AgentTest, PairsByCodeEndToEnd) {
  Json start;
  start["code"] = "AB 12/3";
  start["secret"] = "pair-secret";
  start["expiresAt"] = FormatRFC3339(SystemNow() + std::chrono::minutes(10));
  start["pollSeconds"] = 1;
  fake_.Answer("/api/v1/devices/pairings", {.status = 200, .body = *EncodeJson(start)});
  // AnswerOnce is used for the first claim poll only; after that the standing answer reports the
  // pairing, which is why at least two claims arrive.
  fake_.AnswerOnce("/api/v1/devices/pairings/claim", {.status = 200, .body = R"({"result":"pending"})"});
  fake_.Answer("/api/v1/devices/pairings/claim",
               {.status = 200,
                .body = R"({"result":"paired","kind":"machine","token":"device-token","machineId":"m1",)"
                        R"("machineName":"Press 4","intervalSeconds":10})"});
  fake_.Answer("/api/v1/devices/check-in",
               {.status = 200, .body = CheckInBody("Press 4 (north)", 10, "0.7.0")});
  Start(Options());

  // StartPairing returns once the service has given a code; polling for the claim goes on in the
  // background.
  ASSERT_FALSE(agent_->StartPairing(Context::Background(), "machine"));
  View v = agent_->Snapshot();
  EXPECT_TRUE(v.Pairing);
  EXPECT_EQ(v.Code, "AB 12/3");
  EXPECT_EQ(v.PairKind, "machine");
  // The code is URL-encoded into the link: the space becomes "+" and the slash "%2F".
  EXPECT_EQ(v.PairURL, fake_.URL() + "/app/settings/devices?code=AB+12%2F3");
  // While a pairing is shown, no other pairing can be added.
  EXPECT_FALSE(v.CanAdd);
  EXPECT_FALSE(v.CanAddMeter);

  auto start_req = fake_.WaitForRequest("/api/v1/devices/pairings", 1, 1s);
  ASSERT_TRUE(start_req);
  // The exact body, key order included, with this build's agent version.
  EXPECT_EQ(start_req->body,
            R"({"deviceName":"Line PC","platform":")" + platform::OsArch() + R"(","agentVersion":"0.6.0"})");

  // First ping and check-in come at once after the claim says "paired".
  auto ping = fake_.WaitForRequest("/api/v1/ping", 1, 10s);
  ASSERT_TRUE(ping);
  // A ping carries the new device token, no body and no Content-Type.
  EXPECT_EQ(ping->Header("Authorization"), "Bearer device-token");
  EXPECT_EQ(ping->body, "");
  EXPECT_FALSE(ping->HasHeader("Content-Type"));
  auto claim = fake_.Requests("/api/v1/devices/pairings/claim");
  ASSERT_GE(claim.size(), 2u);
  // Claim polls are authorized with the pairing secret, not with the device token.
  EXPECT_EQ(claim[0].Header("Authorization"), "Bearer pair-secret");
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/devices/check-in", 1, 10s));

  // The check-in's new name is saved; the token is stored only protected.
  ASSERT_TRUE(Eventually(
      [&] { return Slurp(fs::path(dir_) / "state.json").find("Press 4 (north)") != std::string::npos; }));
  // Wait for the check-in's new name to reach the file, then check that the token is not stored in
  // plain text.
  std::string state = Slurp(fs::path(dir_) / "state.json");
  EXPECT_EQ(state.find("device-token"), std::string::npos) << state;
  auto saved = loadSaved(dir_);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->Machines.size(), 1u);
  // The saved token unprotects to the one from the claim.
  EXPECT_EQ(*unprotect(saved->Machines[0].ProtectedToken), "device-token");
  EXPECT_EQ(saved->Machines[0].Server, fake_.URL());

  v = agent_->Snapshot();
  EXPECT_FALSE(v.Pairing);
  EXPECT_EQ(v.Code, "");
  ASSERT_EQ(v.Machines.size(), 1u);
  EXPECT_EQ(v.Machines[0].Name, "Press 4 (north)");
  // The interval of 10 from the claim shows as 10 × 20 ms = 200 ms.
  EXPECT_EQ(v.Machines[0].Interval, 200ms);
  // PairedWith stays empty when the machine's server is the agent's own server.
  EXPECT_EQ(v.Machines[0].PairedWith, "");
  EXPECT_TRUE(v.CanAdd);
  ASSERT_TRUE(v.Machines[0].Plan.has_value());
  EXPECT_TRUE(v.Machines[0].Plan->Metrics);
  // latestVersion 0.7.0 is newer than this build's 0.6.0, so an update is offered, downloaded from
  // the server's /download.
  EXPECT_EQ(v.Update, "0.7.0");
  EXPECT_EQ(v.Download, fake_.URL() + "/download");
  EXPECT_TRUE(Eventually([&] { return agent_->Snapshot().Machines[0].LastPingOK; }));
}

TEST_F(AgentTest, PingsAtTheIntervalAndChecksInOnce) {
  SaveMachines(1, 10);  // 200 ms here
  Start(Options());
  // At 200 ms per ping, four pings arrive well within 10 s.
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping", 4, 10s)) << "pings keep coming at the interval";
  // checkInEvery is an hour, so only the check-in at start happens.
  EXPECT_EQ(fake_.Requests("/api/v1/devices/check-in").size(), 1u) << "check-ins are every ten minutes";
  auto checkin = fake_.Requests("/api/v1/devices/check-in")[0];
  auto body = DecodeJson(checkin.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["health"]["machines"], 1);
  EXPECT_TRUE((*body)["health"].contains("uptimeSeconds"));
  // With no queue file, no late send is made.
  EXPECT_TRUE(fake_.Requests("/api/v1/ping/late").empty()) << "nothing queued, nothing sent late";
}

TEST_F(AgentTest, A401OnAPingUnpairsTheMachine) {
  SaveMachines(1);
  fs::create_directories(fs::path(dir_) / "queue");
  // An empty queue file that unpairing must remove.
  std::ofstream(fs::path(dir_) / "queue" / "m1.jsonl") << "";
  fake_.Answer("/api/v1/ping", {.status = 401, .body = testsupport::ErrorBody("revoked", "nope", "r1")});
  fake_.Answer("/api/v1/ping/late", {.status = 401});
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines.empty(); }));
  View v = agent_->Snapshot();
  EXPECT_EQ(v.Notice,
            "Press 1 was unpaired in Corvanta, or the machine was archived. Pair it again to keep sending.");
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "queue" / "m1.jsonl"));
  // With no machines left, the file is rewritten with machines as null.
  EXPECT_EQ(Slurp(fs::path(dir_) / "state.json"), "{\n  \"machines\": null\n}");
}

TEST_F(AgentTest, AFailedPingShowsANoticeUntilOneGetsThrough) {
  SaveMachines(1);
  // Only the first ping fails; the standing answer of the fixture lets the next one through.
  fake_.AnswerOnce("/api/v1/ping", {.status = 502});
  Start(Options());
  ASSERT_TRUE(Eventually([&] { return !agent_->Snapshot().Machines[0].Notice.empty(); }));
  EXPECT_EQ(agent_->Snapshot().Machines[0].Notice,
            "The last ping did not get through: HTTP 502 from /api/v1/ping. Retrying on the next one.");
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines[0].LastPingOK; }));
  EXPECT_EQ(agent_->Snapshot().Machines[0].Notice, "");
}

TEST_F(AgentTest, AResultForAReplacedPairingIsDropped) {
  SaveMachines(1);
  // The first ping hangs, then fails; later ones take long enough to check
  // the state in between.
  fake_.AnswerOnce("/api/v1/ping", {.status = 500, .delay = 400ms});
  fake_.Answer("/api/v1/ping", {.status = 200, .delay = 3s});
  Start(Options());
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping", 1, 5s));
  // The same machine is paired again with a new token while the ping is out.
  Claim c;
  c.Kind = "machine";
  c.Token = "token-new";
  c.MachineID = "m1";
  c.MachineName = "Press 1";
  c.IntervalSeconds = 10;
  ASSERT_FALSE(agent_->adopt(fake_.URL(), "", c));
  // The old ping's 500 has arrived, and the new pairing's ping is still out, so the pairing must
  // have no notice and no ping time.
  std::this_thread::sleep_for(900ms);  // the first ping's 500 has come back by now
  View v = agent_->Snapshot();
  ASSERT_EQ(v.Machines.size(), 1u);
  EXPECT_EQ(v.Machines[0].Notice, "") << "the old ping's failure must not touch the new pairing";
  EXPECT_EQ(v.Machines[0].LastPingAt, SystemTime{});
}

TEST_F(AgentTest, LateSendsDrainTheQueueInBatches) {
  SaveMachines(1);
  fs::create_directories(fs::path(dir_) / "queue");
  {
    std::ofstream q(fs::path(dir_) / "queue" / "m1.jsonl");
    SystemTime base = SystemNow() - 1h;
    // 120 queued readings, one per second, starting an hour back.
    for (int i = 0; i < 120; i++) {
      Reading r;
      r.At = TruncateToMillis(base + std::chrono::seconds(i));
      r.Status = "run";
      q << *EncodeJson(ReadingJson(r)) << "\n";
    }
  }
  // The first batch is refused (dropped), the rest are taken.
  fake_.AnswerOnce("/api/v1/ping/late",
                   {.status = 400, .body = testsupport::ErrorBody("bad", "bad batch", "r9")});
  // The first batch's 400 drops it rather than retrying it, so the three requests are 50, 50 and
  // 20. The same answer serves the 20-reading batch too.
  fake_.Answer("/api/v1/ping/late",
               {.status = 200, .body = R"({"received":50,"rejected":[{"index":3,"message":"too old"}]})"});
  Start(Options());
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping/late", 3, 10s));
  auto late = fake_.Requests("/api/v1/ping/late");
  auto sizes = [&](size_t i) { return (*DecodeJson(late[i].body))["pings"].size(); };
  EXPECT_EQ(sizes(0), 50u);
  EXPECT_EQ(sizes(1), 50u);
  EXPECT_EQ(sizes(2), 20u);
  auto first = DecodeJson(late[0].body);
  ASSERT_TRUE(first.ok());
  // sentAt is the first key of the body.
  EXPECT_EQ(first->begin().key(), "sentAt");
  EXPECT_EQ((*first)["pings"][0]["status"], "run");
  EXPECT_TRUE((*first)["pings"][0].contains("at"));
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines[0].Queued == 0; }));
  // A further wait shows that no fourth request follows once the queue is empty.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake_.Requests("/api/v1/ping/late").size(), 3u) << "an empty queue is not sent";
}

// During an outage every interval tries again; the log says so once, and
// once more when the readings go again.
TEST_F(AgentTest, AnOutageOfLateSendsIsLoggedOnce) {
  testsupport::LogCapture log;
  SaveMachines(1);
  fs::create_directories(fs::path(dir_) / "queue");
  {
    Reading r;
    r.At = TruncateToMillis(SystemNow());
    r.Status = "idle";
    std::ofstream(fs::path(dir_) / "queue" / "m1.jsonl") << *EncodeJson(ReadingJson(r)) << "\n";
  }
  // Both kinds of send fail on every interval.
  fake_.Answer("/api/v1/ping", {.status = 503});
  fake_.Answer("/api/v1/ping/late", {.status = 503});
  Start(Options());
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping/late", 4, 10s));
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping", 4, 10s));
  // Four failed attempts of each kind, yet each is logged only once.
  EXPECT_EQ(log.Count("sending queued readings for Press 1 failed, retrying later: "), 1u);
  EXPECT_EQ(log.Count("ping for Press 1 failed: "), 1u);
  // Once late sends are taken again, the queue empties and the recovery is logged once.
  fake_.Answer("/api/v1/ping/late", {.status = 200, .body = R"({"received":1})"});
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines[0].Queued == 0; }));
  EXPECT_EQ(log.Count("queued readings for Press 1 are being sent again"), 1u);
}

TEST_F(AgentTest, A404PausesLateSendsWhilePingsGoOn) {
  SaveMachines(1);
  fs::create_directories(fs::path(dir_) / "queue");
  {
    Reading r;
    r.At = TruncateToMillis(SystemNow());
    r.Status = "idle";
    std::ofstream(fs::path(dir_) / "queue" / "m1.jsonl") << *EncodeJson(ReadingJson(r)) << "\n";
  }
  // The late pause is an hour, so after this 404 no second late send happens during the test.
  fake_.Answer("/api/v1/ping/late", {.status = 404});
  Start(Options());
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping/late", 1, 5s));
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/ping", 5, 10s)) << "pings go on";
  EXPECT_EQ(fake_.Requests("/api/v1/ping/late").size(), 1u) << "late sends wait an hour after a 404";
  EXPECT_EQ(agent_->Snapshot().Machines[0].Queued, 1) << "the reading stays queued";
}

TEST_F(AgentTest, CheckInChangesAreSavedOnlyWhenSomethingChanged) {
  SaveMachines(1, 10);
  // A blank name, interval 0 and a version with a leading v change nothing that is saved.
  fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = CheckInBody("   ", 0, "v0.9.0")});
  std::string before = Slurp(fs::path(dir_) / "state.json");
  struct stat st_before {};
  // The inode is compared because a rewrite that replaces the file gives it a new one even with
  // identical text.
  stat((fs::path(dir_) / "state.json").c_str(), &st_before);
  Start(Options());
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/devices/check-in", 1, 5s));
  // A plan in the snapshot shows that the check-in has been handled.
  ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Machines[0].Plan.has_value(); }));
  struct stat st_after {};
  stat((fs::path(dir_) / "state.json").c_str(), &st_after);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino) << "no rewrite for a blank name and interval 0";
  EXPECT_EQ(Slurp(fs::path(dir_) / "state.json"), before);
  EXPECT_EQ(agent_->Snapshot().Machines[0].Name, "Press 1");
  EXPECT_EQ(agent_->Snapshot().Update, "") << "a version with a leading v is ignored";
}

TEST_F(AgentTest, PairingLimitsAndOutcomes) {
  // 50 machines is the most one agent sends for.
  SaveMachines(50);
  Start(Options());
  Error e = agent_->StartPairing(Context::Background(), "machine");
  EXPECT_EQ(e.text(),
            "this agent already sends for 50 machines, the most one agent can. Install the agent on another "
            "PC for more");
  // The limit is checked before any request is made.
  EXPECT_TRUE(fake_.Requests("/api/v1/devices/pairings").empty()) << "nothing is asked of the service";
}

TEST_F(AgentTest, PairingNoticesForExpiryInvalidCodesAndErrors) {
  Start(Options());
  struct Case {
    std::string expires;  // relative to now
    std::string claim;
    std::string notice;
  } cases[] = {
      {"past", R"({"result":"pending"})", "The code expired before it was entered. Get a new one."},
      {"future", R"({"result":"expired"})", "That code is no longer valid. Get a new one."},
  };
  for (const auto& c : cases) {
    Json start;
    start["code"] = "C-" + c.expires;
    start["secret"] = "s";
    // "past" gives an expiry a minute ago, "future" one ten minutes ahead. A pending claim after
    // expiry gives the first notice; the service's "expired" result before expiry gives the
    // second.
    start["expiresAt"] = FormatRFC3339(SystemNow() + (c.expires == "past" ? -1min : 10min));
    start["pollSeconds"] = 1;
    fake_.Answer("/api/v1/devices/pairings", {.status = 200, .body = *EncodeJson(start)});
    fake_.Answer("/api/v1/devices/pairings/claim", {.status = 200, .body = c.claim});
    // StartPairing succeeds even with an expiry in the past; the notice comes from the claim
    // polling afterwards.
    ASSERT_FALSE(agent_->StartPairing(Context::Background(), "machine"));
    ASSERT_TRUE(Eventually([&] { return agent_->Snapshot().Notice == c.notice; }))
        << agent_->Snapshot().Notice;
    EXPECT_FALSE(agent_->Snapshot().Pairing);
    EXPECT_TRUE(agent_->Snapshot().CanAdd) << "a new pairing can start";
  }

  // A service that can't be reached.
  fake_.Answer("/api/v1/devices/pairings", {.status = 503});
  // The error is returned, and the notice adds the server it could not reach.
  Error e = agent_->StartPairing(Context::Background(), "machine");
  EXPECT_EQ(e.text(), "HTTP 503 from /api/v1/devices/pairings");
  EXPECT_EQ(agent_->Snapshot().Notice,
            "Could not reach " + fake_.URL() + ": HTTP 503 from /api/v1/devices/pairings");

  // Meters on a service that doesn't know them.
  fake_.Answer("/api/v1/devices/pairings", {.status = 404});
  // A 404 on a meter pairing means the service does not know meters; the notice is the same text
  // with a full stop.
  e = agent_->StartPairing(Context::Background(), "meter");
  EXPECT_EQ(e.text(), fake_.URL() + " can't pair meters yet. Try again after its next update");
  EXPECT_EQ(agent_->Snapshot().Notice,
            fake_.URL() + " can't pair meters yet. Try again after its next update.");
  auto last = fake_.Requests("/api/v1/devices/pairings").back();
  EXPECT_NE(last.body.find(R"("kind":"meter")"), std::string::npos);
}

TEST_F(AgentTest, ANewPairingReplacesTheShownCodeQuietly) {
  Start(Options());
  int n = 0;
  // Every start gets a new code and secret numbered from 1, so the second start shows CODE2 and
  // secret s2.
  fake_.Handle("/api/v1/devices/pairings", [&n](const FakeRequest&) {
    Json start;
    start["code"] = "CODE" + std::to_string(++n);
    start["secret"] = "s" + std::to_string(n);
    start["expiresAt"] = FormatRFC3339(SystemNow() + 10min);
    start["pollSeconds"] = 1;
    return FakeAnswer{.status = 200, .body = *EncodeJson(start)};
  });
  fake_.Answer("/api/v1/devices/pairings/claim", {.status = 200, .body = R"({"result":"pending"})"});
  // Starting a pairing clears an earlier notice.
  agent_->setNotice("earlier notice");
  ASSERT_FALSE(agent_->StartPairing(Context::Background(), "machine"));
  EXPECT_EQ(agent_->Snapshot().Code, "CODE1");
  EXPECT_EQ(agent_->Snapshot().Notice, "");
  // The replaced pairing ends without leaving a notice, and the new one keeps polling.
  ASSERT_FALSE(agent_->StartPairing(Context::Background(), "machine"));
  EXPECT_EQ(agent_->Snapshot().Code, "CODE2");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent_->Snapshot().Notice, "");
  EXPECT_TRUE(agent_->Snapshot().Pairing);
  // Polls after the replacement use only the new secret.
  size_t before = fake_.Requests("/api/v1/devices/pairings/claim").size();
  // Two more polls after the replacement, each authorized only with the second pairing's secret.
  ASSERT_TRUE(fake_.WaitForRequest("/api/v1/devices/pairings/claim", before + 2, 5s));
  for (size_t i = before; i < fake_.Requests("/api/v1/devices/pairings/claim").size(); i++) {
    EXPECT_EQ(fake_.Requests("/api/v1/devices/pairings/claim")[i].Header("Authorization"), "Bearer s2");
  }
  agent_->setNotice("kept");
  // Cancelling clears the code but leaves the notice that was set before.
  agent_->CancelPairing();
  View v = agent_->Snapshot();
  EXPECT_FALSE(v.Pairing);
  EXPECT_EQ(v.Code, "");
  EXPECT_EQ(v.Notice, "kept") << "cancelling keeps an earlier notice";
}

TEST_F(AgentTest, UnpairTellsTheServiceOrSaysWhereToRevoke) {
  SaveMachines(2);
  Start(Options());
  // Unpairing an unknown ID returns no error and changes nothing.
  EXPECT_FALSE(agent_->Unpair(Context::Background(), "not-paired"));
  EXPECT_EQ(agent_->Snapshot().Machines.size(), 2u);

  // The service is told, using the token of the machine being unpaired.
  EXPECT_FALSE(agent_->Unpair(Context::Background(), "m1"));
  auto req = fake_.WaitForRequest("/api/v1/devices/unpair", 1, 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(agent_->Snapshot().Notice, "");
  ASSERT_EQ(agent_->Snapshot().Machines.size(), 1u);

  // drop makes the fake close the connection without an answer. The machine is still unpaired
  // here, and the notice says where to revoke it.
  fake_.Answer("/api/v1/devices/unpair", {.status = 0, .drop = true});
  EXPECT_FALSE(agent_->Unpair(Context::Background(), "m2"));
  EXPECT_TRUE(agent_->Snapshot().Machines.empty());
  EXPECT_EQ(agent_->Snapshot().Notice,
            "Press 2 is unpaired here, but Corvanta could not be told. Revoke it under Settings > Devices.");
  EXPECT_EQ(Slurp(fs::path(dir_) / "state.json"), "{\n  \"machines\": null\n}");
}

TEST_F(AgentTest, UnreadableTokensAreDroppedAtStart) {
  SaveMachines(2);
  auto saved = loadSaved(dir_);
  ASSERT_TRUE(saved.ok());
  // A value that decodes but does not unprotect.
  saved->Machines[0].ProtectedToken = "bm90IGEgcHJvdGVjdGVkIHRva2Vu";  // base64, but not ours
  ASSERT_FALSE(saveSaved(dir_, saved->Machines, {}));
  // The agent is built without Run: Snapshot shows what start-up kept.
  auto a = Agent::NewAgent(dir_, fake_.URL(), Options());
  ASSERT_TRUE(a.ok());
  View v = (*a)->Snapshot();
  ASSERT_EQ(v.Machines.size(), 1u);
  EXPECT_EQ(v.Machines[0].ID, "m2");
  auto after = loadSaved(dir_);
  ASSERT_TRUE(after.ok());
  // The dropped machine is also removed from the file at start.
  EXPECT_EQ(after->Machines.size(), 1u) << "the dropped entry is gone from the file";
}

TEST_F(AgentTest, ADamagedStateFileStopsTheStart) {
  std::ofstream(fs::path(dir_) / "state.json") << "{ not json";
  auto a = Agent::NewAgent(dir_, fake_.URL(), Options());
  ASSERT_FALSE(a.ok());
  // The error starts with "reading <data folder>: ", followed by the parse error.
  EXPECT_EQ(a.error().text().rfind("reading " + dir_ + ": ", 0), 0u) << a.error().text();
}

TEST_F(AgentTest, AMachineOfAnotherServerKeepsItsServer) {
  SaveMachines(1);
  // The saved machine keeps its own server, which differs from the agent's, so PairedWith names
  // it.
  auto a = Agent::NewAgent(dir_, "https://other.example", Options());
  ASSERT_TRUE(a.ok());
  View v = (*a)->Snapshot();
  EXPECT_EQ(v.Machines[0].Server, fake_.URL());
  EXPECT_EQ(v.Machines[0].PairedWith, fake_.URL());
}

}  // namespace
}  // namespace tallywick
