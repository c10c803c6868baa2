// The agent against the fake service, with a fresh data folder and token
// protection scoped to it: the fixture of the agent's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "agent/agent.h"
#include "platform/posix/protect_posix.h"
#include "platform/protect.h"
#include "support/fake_service.h"
#include "support/subprocess.h"

namespace tallywick {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeRequest;
using testsupport::FakeService;

// Reads the whole file into one string, so tests can compare a file's text before and after a step
// or search it for a word.
inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls a condition; the agent's work happens on its own tasks.
template <class F>
inline bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  // The deadline uses the steady clock, so a change of the wall clock neither stretches nor cuts
  // the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that turns true during the final 10 ms sleep
  // still counts; with a limit of zero the condition is checked exactly once.
  return f();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-agent");
    // Protection keys go under the test's own folder with a fixed uid and machine id, so protect
    // and unprotect in a test use only keys made for that test.
    ProtectScope scope;
    scope.keyDir = dir_ + "/keys";
    scope.uid = 1000;
    scope.machineId = "test-machine";
    SetProtectScopeForTesting(scope);
    // Default answers for every test: pings succeed, a check-in changes nothing (blank name,
    // interval 0), a late send is taken, an unpair succeeds. Tests override them with Answer or
    // AnswerOnce.
    fake_.Answer("/api/v1/ping", {.status = 200});
    fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = CheckInBody("", 0, "")});
    fake_.Answer("/api/v1/ping/late", {.status = 200, .body = R"({"received":1})"});
    fake_.Answer("/api/v1/devices/unpair", {.status = 204});
  }
  void TearDown() override {
    // The loop must stop before the agent is reset, because the loop thread calls Run on agent_;
    // the scope is cleared and the folder removed only after both are gone.
    StopLoop();
    agent_.reset();
    SetProtectScopeForTesting(std::nullopt);
    fs::remove_all(dir_);
  }

  // Builds a check-in answer for machine m1; `latestVersion` is left out entirely when `latest` is
  // empty.
  static std::string CheckInBody(const std::string& name, int interval, const std::string& latest) {
    Json j;
    j["machineId"] = "m1";
    j["machineName"] = name;
    j["intervalSeconds"] = interval;
    j["plan"] = {{"metrics", true}, {"minPingIntervalSeconds", 10}};
    if (!latest.empty()) j["latestVersion"] = latest;
    return *EncodeJson(j);
  }

  AgentOptions Options() {
    AgentOptions o;
    // All agent durations are counted in units of `second`: a 10-second interval becomes 10 × 20
    // ms = 200 ms. Check-ins and late pauses of an hour never repeat within a test.
    o.timings.second = 20ms;  // an interval of 10 "seconds" is 200 ms
    o.timings.checkInEvery = 1h;
    o.timings.latePause = 1h;
    o.timings.request = 5s;
    o.timings.lateRequest = 5s;
    o.deviceName = "Line PC";
    return o;
  }

  // Writes state.json with machines paired to the fake service.
  void SaveMachines(int count, int interval = 10) {
    // Machine i gets ID "m<i>", name "Press <i>" and token "token-<i>", so machine 1 is m1, Press
    // 1, token-1, as many tests expect. saveSaved returns an Error that is false on success, hence
    // ASSERT_FALSE.
    std::vector<SavedMachine> ms;
    for (int i = 1; i <= count; i++) {
      SavedMachine m;
      m.Server = fake_.URL();
      m.ProtectedToken = *protect("token-" + std::to_string(i));
      m.MachineID = "m" + std::to_string(i);
      m.MachineName = "Press " + std::to_string(i);
      m.IntervalSeconds = interval;
      ms.push_back(m);
    }
    ASSERT_FALSE(saveSaved(dir_, ms, {}));
  }

  void Start(AgentOptions o) {
    // The agent is built on the test folder with the fake as its server, then Run goes on its own
    // thread with a fresh cancelable context that StopLoop cancels.
    auto a = Agent::NewAgent(dir_, fake_.URL(), std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(*a);
    stop_ = Context::Background().WithCancel();
    loop_ = std::thread([this] { agent_->Run(stop_); });
  }
  void StopLoop() {
    // Cancelling first makes Run return, so the join cannot block forever.
    stop_.Cancel();
    if (loop_.joinable()) loop_.join();
  }

  std::string dir_;
  FakeService fake_;
  std::unique_ptr<Agent> agent_;
  // Starts out cancelable, so StopLoop in TearDown also works for a test that never called Start.
  Context stop_ = Context::Background().WithCancel();
  std::thread loop_;
};

}  // namespace tallywick
