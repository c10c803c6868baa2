// A utility meter from outside the process: the agent binary reads a total
// from a pymodbus register that wraps at 65536 and sends a total that keeps
// rising through roll-overs and a SIGKILL restart; while the service answers
// 503 the readings wait in the meter's queue file and arrive late, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "link/saved.h"
#include "platform/protect.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/modbus_peer.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeRequest;
using testsupport::FakeService;
using testsupport::PymodbusPeer;
using testsupport::Subprocess;

const std::string kPeerScript = std::string(TALLYWICK_SOURCE_DIR) + "/tests/support/modbus_peer.py";
const std::string kToken = "e2e-meter-token-51c2";

// Polls f every 100 ms until it holds or the limit passes, then checks once more, so a condition
// that turns true right at the deadline still counts; a zero limit makes it a single check.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class MeterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-meter-e2e");
    fake_.Answer("/api/v1/devices/check-in",
                 {.status = 200,
                  .body = R"({"meterId":"e1","meterName":"Main feed","utility":"electricity","unit":"kWh",)"
                          R"("rateUnit":"kW","plan":{"energy":true}})"});
    // The answer is chosen per request from status_, so a test can switch the service to 503 while
    // the agent runs. Readings are stored only on 200 with the right bearer token. With status_ at
    // 200 and a wrong token the answer is 401; otherwise the answer is status_ itself.
    fake_.Handle("/api/v1/meters/readings", [this](const FakeRequest& r) {
      const int status = status_.load();
      if (status != 200 || r.Header("Authorization") != "Bearer " + kToken) {
        return FakeAnswer{.status = status == 200 ? 401 : status};
      }
      Json body = Json::parse(r.body);
      // The handler runs on the fake service's thread while the test reads through Accepted, so
      // both sides take mu_.
      std::lock_guard lock(mu_);
      for (const Json& reading : body["readings"]) accepted_.push_back(reading);
      return FakeAnswer{.status = 200, .body = Sprintf(R"({"received":%d})", body["readings"].size())};
    });
    peer_ = std::make_unique<PymodbusPeer>(kPeerScript, std::vector<std::string>{"--layout", "machine"});
    ASSERT_EQ(peer_->startError(), "");

    SavedMeter mt;
    mt.Server = fake_.URL();
    mt.ProtectedToken = *protect(kToken);
    mt.MeterID = "e1";
    mt.MeterName = "Main feed";
    mt.Unit = "kWh";
    ASSERT_FALSE(saveSaved(dir_, {}, {mt}));
    // The total is holding register 0 as a uint16. With wrapsAt 65536, a drop in the register
    // counts as a roll-over rather than a fall. Readings are due every 5 seconds, and the register
    // is polled every 200 ms.
    std::ofstream(fs::path(dir_) / "sources.json") << R"({
  "connections": [
    {"id": "c0e2e0002", "name": "Meter line", "type": "modbus", "host": "127.0.0.1",
     "port": )" + std::to_string(peer_->port()) + R"(, "unit": 1, "pollMs": 200}
  ],
  "mappings": {},
  "meters": {
    "e1": {"connection": "c0e2e0002", "total": {"area": "holding", "offset": 0, "type": "uint16"},
           "totalScale": 1, "everySeconds": 5, "wrapsAt": 65536}
  }
})";
    std::ofstream(fs::path(dir_) / "config.json")
        << R"({"server": ")" << fake_.URL() << R"(", "port": )" << testsupport::FreePort() << "}";
  }
  // Only checks that the agent ended within 15 seconds; unlike a clean run, the exit status is not
  // checked here.
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGINT);
      auto status = agent_->Wait(15s);
      EXPECT_TRUE(status.has_value());
      agent_.reset();
    }
    peer_.reset();
    fs::remove_all(dir_);
  }

  void StartAgent() {
    agent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TALLYWICK_AGENT_BINARY},
        std::map<std::string, std::string>{{"TALLYWICK_AGENT_DATA", dir_}, {"NOTIFY_SOCKET", ""}});
    ASSERT_TRUE(agent_->WaitForOutput("setup page ready", 20s)) << agent_->out() << agent_->err();
  }
  // Writes holding register 0 on the device. The ASSERT only ends this helper, not the test.
  void SetTotal(int v) { ASSERT_TRUE(peer_->Command("set holding 0 " + std::to_string(v))); }

  std::vector<Json> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until the service has taken a reading with this total.
  bool Received(double total, std::chrono::milliseconds limit = 30s) {
    return Eventually(
        [&] {
          for (const Json& r : Accepted()) {
            if (r["total"].get<double>() == total) return true;
          }
          return false;
        },
        limit);
  }
  std::string Totals() {
    std::string out;
    for (const Json& r : Accepted()) out += r["total"].dump() + " ";
    return out;
  }
  // Totals never go down and times only go forward.
  void ExpectRisingInOrder() {
    double total = 0;
    SystemTime at{};
    for (const Json& r : Accepted()) {
      EXPECT_GE(r["total"].get<double>(), total) << Totals();
      SystemTime t = *ParseRFC3339(r["at"].get<std::string>());
      EXPECT_GT(t, at) << r.dump();
      total = r["total"].get<double>();
      at = t;
    }
  }
  // Counts the non-empty lines of the meter's queue file; a missing file reads as 0.
  size_t QueuedLines() {
    std::ifstream in(fs::path(dir_) / "queue" / "e1.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }

  std::string dir_;
  FakeService fake_;
  // Read by the handler on the service's thread and written by the test, hence atomic.
  std::atomic<int> status_{200};
  std::mutex mu_;
  std::vector<Json> accepted_;
  std::unique_ptr<PymodbusPeer> peer_;
  std::unique_ptr<Subprocess> agent_;
};

// Expected totals traced: 65000 is sent as is. Then 200 after a wrap gives 65536+200 = 65736.
// After the kill, 300 gives 65836, because the wrap count survived. 65000 gives 65536+65000 =
// 130536. A second wrap to 5 gives 2*65536+5 = 131077.
TEST_F(MeterE2E, TotalKeepsRisingThroughTwoRollOversAndAKill) {
  SetTotal(65000);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Received(65000)) << Totals() << agent_->out();
  SetTotal(200);
  ASSERT_TRUE(Received(65736)) << Totals();

  // Killed without warning between readings: the wrap is on disk already.
  agent_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->Wait(10s).has_value());
  // Set while the agent is down, so the restarted agent's first reading already has to add the
  // saved wrap.
  SetTotal(300);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Received(65836)) << Totals() << agent_->out();

  SetTotal(65000);
  ASSERT_TRUE(Received(130536)) << Totals();
  SetTotal(5);
  ASSERT_TRUE(Received(131077)) << Totals();
  ExpectRisingInOrder();
}

TEST_F(MeterE2E, ReadingsWaitInTheQueueWhileTheServiceFailsAndArriveLateInOrder) {
  SetTotal(100);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Received(100)) << Totals() << agent_->out();

  // From here, readings are refused with 503 and should pile up in queue/e1.jsonl.
  status_ = 503;
  SetTotal(110);
  ASSERT_TRUE(Eventually([&] { return QueuedLines() >= 1; }, 30s));
  SetTotal(120);
  ASSERT_TRUE(Eventually([&] { return QueuedLines() >= 3; }, 30s)) << QueuedLines();
  const size_t before = Accepted().size();

  // Turning the service back to 200 first and then setting a new total lets the test check that
  // the queue empties and the newest value also arrives.
  status_ = 200;
  SetTotal(130);
  // The late send runs a minute after the last failed one at the latest.
  ASSERT_TRUE(Eventually([&] { return QueuedLines() == 0 && Received(130, 0ms); }, 90s))
      << QueuedLines() << " " << Totals();
  // At least three more accepted readings than before: the queued ones now arrive late.
  EXPECT_GE(Accepted().size(), before + 3) << Totals();
  EXPECT_TRUE(Received(110, 0ms)) << Totals();
  EXPECT_TRUE(Received(120, 0ms)) << Totals();
  ExpectRisingInOrder();
}

}  // namespace
}  // namespace tallywick
