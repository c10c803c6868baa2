// Machine data over EtherNet/IP, from outside the process: the agent binary
// reads the Logix test server, pings the fake service with the tags' values,
// sends a status change at once, holds the pings while the controller is
// gone and resumes them when it is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "core/json.h"
#include "link/saved.h"
#include "platform/protect.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/logix_server.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::LogixServer;
using testsupport::LogixServerOptions;
using testsupport::Subprocess;

// Builds the agent's sources.json with one Logix connection on the given port at slot 2, the slot
// SetUp gives the server. The two rules name the same tag in different case, one for "on" giving
// run and one for "off" giving idle. Cycle and bad counts and the "speed" metric come from three
// further tags.
std::string SourcesJson(int port) {
  return R"({
  "connections": [
    {"id": "c0e2e0015", "name": "Line PLC", "type": "logix", "host": "127.0.0.1",
     "port": )" +
         std::to_string(port) + R"(, "slot": 2, "pollMs": 100}
  ],
  "mappings": {
    "m1": {
      "connection": "c0e2e0015",
      "rules": [
        {"point": {"node": "Line1.Running"}, "test": "on", "status": "run"},
        {"point": {"node": "line1.running"}, "test": "off", "status": "idle"}
      ],
      "cycles": {"node": "Program:MainProgram.Count"},
      "bad": {"node": "Line1.Stats.Bad"},
      "metrics": [{"name": "speed", "point": {"node": "Real"}, "scale": 1}]
    }
  }
})";
}

// Gives null Json when the wait timed out or the ping had no body, so the callers' checks fail
// instead of parse throwing on an empty string.
Json Body(const std::optional<testsupport::FakeRequest>& ping) {
  if (!ping || ping->body.empty()) return nullptr;
  return Json::parse(ping->body);
}

class LogixE2E : public ::testing::Test {
 protected:
  // The order matters: the server and the fake's answers, check-in included, exist before the
  // agent starts. options_.port is kept so the test can bring the controller back on the same
  // port.
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-logix-e2e");
    page_port_ = testsupport::FreePort();
    options_.slot = 2;
    options_.port = testsupport::FreePort();
    server_ = std::make_unique<LogixServer>(options_);
    fake_.Answer("/api/v1/ping", {.status = 200});
    fake_.Answer("/api/v1/ping/late", {.status = 200, .body = R"({"received":1})"});
    fake_.Answer("/api/v1/devices/check-in",
                 {.status = 200,
                  .body = R"({"machineId":"m1","machineName":"Press 1","intervalSeconds":10,)"
                          R"("plan":{"metrics":true,"minPingIntervalSeconds":10}})"});
    SavedMachine m;
    m.Server = fake_.URL();
    auto token = protect("e2e-token-logix");
    ASSERT_TRUE(token.ok()) << token.error().text();
    m.ProtectedToken = *token;
    m.MachineID = "m1";
    m.MachineName = "Press 1";
    m.IntervalSeconds = 10;
    // saveSaved gives a falsy error on success; the machine must be on disk before the agent is
    // started.
    ASSERT_FALSE(saveSaved(dir_, {m}, {}));
    std::ofstream(fs::path(dir_) / "sources.json") << SourcesJson(options_.port);
    std::ofstream(fs::path(dir_) / "config.json")
        << R"({"server": ")" << fake_.URL() << R"(", "port": )" << page_port_ << "}";
    // The agent is pointed at dir_ through TALLYWICK_AGENT_DATA, so it reads the saved machine,
    // sources.json and config.json written above.
    agent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TALLYWICK_AGENT_BINARY},
        std::map<std::string, std::string>{{"TALLYWICK_AGENT_DATA", dir_}, {"NOTIFY_SOCKET", ""}});
    // Tests start only once the agent prints this line, waiting up to 20 s and showing its output
    // if it never comes.
    ASSERT_TRUE(agent_->WaitForOutput("setup page ready", 20s)) << agent_->out() << agent_->err();
  }
  // The agent must exit with status 0 within 15 s of SIGINT. The server and the folder are removed
  // only after it has stopped.
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGINT);
      auto status = agent_->Wait(15s);
      EXPECT_TRUE(status.has_value());
      if (status) {
        EXPECT_EQ(*status, 0) << agent_->out();
      }
    }
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string dir_;
  int page_port_ = 0;
  LogixServerOptions options_;
  std::unique_ptr<LogixServer> server_;
  FakeService fake_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(LogixE2E, PingsCarryTheTagsAndFollowTheController) {
  auto first = fake_.WaitForRequest("/api/v1/ping", 1, 15s);
  ASSERT_TRUE(first) << agent_->out();
  Json body = Body(first);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.value("status", ""), "run") << body.dump();
  EXPECT_EQ(body.value("cycleCount", int64_t{-1}), 77) << body.dump();
  EXPECT_EQ(body.value("badCount", int64_t{-1}), 2) << body.dump();
  EXPECT_DOUBLE_EQ(body["custom"]["speed"].get<double>(), 2.5) << body.dump();

  // Line1.Running off: idle goes at once, with the new count.
  std::vector<uint8_t> line(124, 0);
  // All other bytes stay zero, which turns Line1.Running off. 42 and 2 go at offsets 4 and 12.
  line[4] = 42;
  line[12] = 2;
  server_->SetBytes("Line1", line);
  server_->SetDint("Program:MainProgram.Count", 78);
  // Waiting only 5 s, under the 10 s interval, proves that the status change itself brought this
  // ping.
  auto second = fake_.WaitForRequest("/api/v1/ping", 2, 5s);
  ASSERT_TRUE(second) << "the status change brought no ping\n" << agent_->out();
  EXPECT_EQ(Body(second).value("status", ""), "idle") << Body(second).dump();
  EXPECT_EQ(Body(second).value("cycleCount", int64_t{-1}), 78);

  // The controller goes away: no ping until it is back.
  server_.reset();
  const size_t before = fake_.Requests("/api/v1/ping").size();
  // 12 s is longer than the 10 s interval, so a ping would have been due had the agent not held
  // it.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(fake_.Requests("/api/v1/ping").size(), before) << agent_->out();
  EXPECT_NE(agent_->out().find("not pinging for Press 1"), std::string::npos) << agent_->out();
  // Same options, so the controller comes back on the same port and slot the agent already knows.
  server_ = std::make_unique<LogixServer>(options_);
  auto back = fake_.WaitForRequest("/api/v1/ping", before + 1, 40s);
  ASSERT_TRUE(back) << agent_->out();
  EXPECT_EQ(Body(back).value("status", ""), "run") << Body(back).dump();
}

}  // namespace
}  // namespace tallywick
