// Machine data from outside the process: the agent binary reads a pymodbus
// device (or node-snap7's S7 server), pings the fake service with what the
// registers hold, stops pinging while the device is gone and keeps readings
// the service refused for a late send.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "link/saved.h"
#include "platform/protect.h"
#include "protocols/modbus/client.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/modbus_peer.h"
#include "support/snap7_peer.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeRequest;
using testsupport::FakeService;
using testsupport::PymodbusPeer;
using testsupport::Snap7Peer;
using testsupport::Subprocess;

const std::string kPeerScript = std::string(TALLYWICK_SOURCE_DIR) + "/tests/support/modbus_peer.py";
const std::string kToken = "e2e-token-7f3a";

// The device's registers (holding, from 0): status code (1 run, 2 down,
// 3 idle), cycles as a 32-bit number high word first, bad parts, and the
// temperature in tenths of a degree (signed).
std::string Registers(int status, uint32_t cycles, int bad, int16_t tenths) {
  return "holding 0 " + std::to_string(status) + " " + std::to_string(cycles >> 16) + " " +
         std::to_string(cycles & 0xFFFF) + " " + std::to_string(bad) + " " +
         std::to_string(static_cast<uint16_t>(tenths));
}

std::string SourcesJson(int modbus_port) {
  return R"({
  "connections": [
    {"id": "c0e2e0001", "name": "Press line", "type": "modbus", "host": "127.0.0.1",
     "port": )" +
         std::to_string(modbus_port) + R"(, "unit": 1, "pollMs": 100}
  ],
  "mappings": {
    "m1": {
      "connection": "c0e2e0001",
      "rules": [
        {"point": {"area": "holding", "offset": 0, "type": "uint16"}, "test": "eq", "value": 1, "status": "run"},
        {"point": {"area": "holding", "offset": 0, "type": "uint16"}, "test": "eq", "value": 2, "status": "down"},
        {"point": {"area": "holding", "offset": 0, "type": "uint16"}, "test": "eq", "value": 3, "status": "idle"}
      ],
      "cycles": {"area": "holding", "offset": 1, "type": "uint32"},
      "bad": {"area": "holding", "offset": 3, "type": "uint16"},
      "metrics": [
        {"name": "temp", "point": {"area": "holding", "offset": 4, "type": "int16"}, "scale": 0.1}
      ]
    }
  }
})";
}

std::string CheckInAnswer(int interval) {
  return R"({"machineId":"m1","machineName":"Press 1","intervalSeconds":)" + std::to_string(interval) +
         R"(,"plan":{"metrics":true,"minPingIntervalSeconds":10}})";
}

// The page's text with the escapes the page writes turned back.
std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> escapes[] = {
      {"&#39;", "'"}, {"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : escapes) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class MachineDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-e2e");
    page_port_ = testsupport::FreePort();
    fake_.Answer("/api/v1/ping", {.status = 200});
    fake_.Answer("/api/v1/ping/late", {.status = 200, .body = R"({"received":1})"});
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGINT);
      auto status = agent_->Wait(15s);
      EXPECT_TRUE(status.has_value());
      if (status) {
        EXPECT_EQ(*status, 0) << agent_->out();
      }
      agent_.reset();
    }
    peer_.reset();
    fs::remove_all(dir_);
  }

  // Starts the device with the given registers; port 0 picks a free one.
  void StartPeer(const std::string& registers, int port = 0) {
    std::vector<std::string> args = {"--layout", "machine", "--set", registers};
    if (port != 0) {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    peer_ = std::make_unique<PymodbusPeer>(kPeerScript, args);
    ASSERT_EQ(peer_->startError(), "");
  }

  // A paired machine, its mapping to the device, and the agent started on
  // them. The token is protected in this process under the same account,
  // so the agent can read it back.
  void StartAgent(int interval) { StartAgentOn(interval, SourcesJson(peer_->port())); }
  void StartAgentOn(int interval, const std::string& sources) {
    fake_.Answer("/api/v1/devices/check-in", {.status = 200, .body = CheckInAnswer(interval)});
    SavedMachine m;
    m.Server = fake_.URL();
    auto token = protect(kToken);
    ASSERT_TRUE(token.ok()) << token.error().text();
    m.ProtectedToken = *token;
    m.MachineID = "m1";
    m.MachineName = "Press 1";
    m.IntervalSeconds = interval;
    ASSERT_FALSE(saveSaved(dir_, {m}, {}));
    std::ofstream(fs::path(dir_) / "sources.json") << sources;
    std::ofstream(fs::path(dir_) / "config.json")
        << R"({"server": ")" << fake_.URL() << R"(", "port": )" << page_port_ << "}";
    agent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TALLYWICK_AGENT_BINARY},
        std::map<std::string, std::string>{{"TALLYWICK_AGENT_DATA", dir_}, {"NOTIFY_SOCKET", ""}});
    ASSERT_TRUE(agent_->WaitForOutput("setup page ready", 20s)) << agent_->out() << agent_->err();
  }

  // Ping n (1-based), waiting up to `limit` for it.
  std::optional<FakeRequest> Ping(size_t n, std::chrono::milliseconds limit = 10s) {
    return fake_.WaitForRequest("/api/v1/ping", n, limit);
  }
  size_t PingCount() { return fake_.Requests("/api/v1/ping").size(); }

  std::string Home() {
    httplib::Client page("127.0.0.1", page_port_);
    auto home = page.Get("/");
    if (!home || home->status != 200) return "";
    return Unescape(home->body);
  }

  std::string dir_;
  int page_port_ = 0;
  FakeService fake_;
  std::unique_ptr<PymodbusPeer> peer_;
  std::unique_ptr<Subprocess> agent_;
};

// The body of a ping that carried data.
Json Body(const std::optional<FakeRequest>& ping) {
  if (!ping || ping->body.empty()) return nullptr;
  return Json::parse(ping->body);
}

void ExpectReading(const Json& body, const std::string& status, int64_t cycles, int64_t bad, double temp) {
  ASSERT_TRUE(body.is_object()) << body.dump();
  EXPECT_EQ(body.value("status", ""), status) << body.dump();
  EXPECT_EQ(body.value("cycleCount", int64_t{-1}), cycles) << body.dump();
  EXPECT_EQ(body.value("badCount", int64_t{-1}), bad) << body.dump();
  ASSERT_TRUE(body.contains("custom") && body["custom"].contains("temp")) << body.dump();
  EXPECT_DOUBLE_EQ(body["custom"]["temp"].get<double>(), temp) << body.dump();
  EXPECT_EQ(body["custom"].size(), 1u) << body.dump();
  EXPECT_FALSE(body.contains("at")) << "a live ping is sent now: " << body.dump();
}

TEST_F(MachineDataE2E, PingsCarryTheRegistersAndAStatusChangeGoesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(Registers(1, 70000, 3, 215)));
  // An interval far longer than the test: only the status change can
  // explain a second ping.
  ASSERT_NO_FATAL_FAILURE(StartAgent(300));

  auto first = Ping(1, 15s);
  ASSERT_TRUE(first) << agent_->out();
  EXPECT_EQ(first->Header("Authorization"), "Bearer " + kToken);
  ExpectReading(Body(first), "run", 70000, 3, 21.5);

  ASSERT_TRUE(peer_->Command("set " + Registers(2, 70001, 4, -35)));
  auto second = Ping(2, 5s);
  ASSERT_TRUE(second) << "the status change brought no ping\n" << agent_->out();
  ExpectReading(Body(second), "down", 70001, 4, -3.5);

  // New counts under an unchanged status wait for the interval.
  ASSERT_TRUE(peer_->Command("set holding 1 1 4466"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(PingCount(), 2u);
}

TEST_F(MachineDataE2E, AGoneDeviceStopsThePingsUntilItIsBack) {
  const std::string registers = Registers(1, 70000, 3, 215);
  ASSERT_NO_FATAL_FAILURE(StartPeer(registers));
  const int modbus_port = peer_->port();
  ASSERT_NO_FATAL_FAILURE(StartAgent(10));
  ASSERT_TRUE(Ping(1, 15s)) << agent_->out();

  peer_.reset();
  const size_t pings_before = PingCount();
  const std::string held = "isn't pinging and shows No signal in Corvanta";
  // The next ping, due after the 10-second interval, is held instead.
  std::string home;
  ASSERT_TRUE(Eventually(
      [&] {
        home = Home();
        return home.find(held) != std::string::npos;
      },
      25s))
      << home << agent_->out();
  EXPECT_NE(home.find("Can't read Press line ("), std::string::npos) << home;
  EXPECT_EQ(PingCount(), pings_before);
  const std::string out = agent_->out();
  size_t logged = 0;
  for (size_t at = out.find("not pinging for Press 1: Can't read Press line ("); at != std::string::npos;
       at = out.find("not pinging for Press 1: Can't read Press line (", at + 1)) {
    logged++;
  }
  EXPECT_EQ(logged, 1u) << out;

  ASSERT_NO_FATAL_FAILURE(StartPeer(registers, modbus_port));
  // The reader retries with a back-off of at most 30 seconds; the held
  // ping follows its first good read.
  auto back = Ping(pings_before + 1, 35s);
  ASSERT_TRUE(back) << agent_->out();
  ExpectReading(Body(back), "run", 70000, 3, 21.5);
  EXPECT_TRUE(Eventually([&] { return Home().find(held) == std::string::npos; }, 10s)) << Home();
}

// A Modbus gateway whose serial device is off answers with exception 11:
// the machine is held like one whose device is gone, not pinged empty.
TEST_F(MachineDataE2E, AGatewayWhoseDeviceIsOffHoldsThePings) {
  ASSERT_NO_FATAL_FAILURE(StartPeer(Registers(1, 70000, 3, 215)));
  ASSERT_NO_FATAL_FAILURE(StartAgent(10));
  ASSERT_TRUE(Ping(1, 15s)) << agent_->out();

  ASSERT_TRUE(peer_->Command("gateway 11"));
  const size_t pings_before = PingCount();
  const std::string held = "isn't pinging and shows No signal in Corvanta";
  std::string home;
  ASSERT_TRUE(Eventually(
      [&] {
        home = Home();
        return home.find(held) != std::string::npos;
      },
      25s))
      << home << agent_->out();
  EXPECT_NE(home.find("the gateway answered but the device behind it did not"), std::string::npos) << home;
  EXPECT_LE(PingCount(), pings_before + 1) << "at most a ping that was on its way";
  const std::string line = "not pinging for Press 1: Can't read Press line (the gateway answered";
  const std::string out = agent_->out();
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << "logged once: " << out;

  ASSERT_TRUE(peer_->Command("set " + Registers(2, 70001, 3, 215)));
  ASSERT_TRUE(peer_->Command("gateway 0"));
  const size_t held_count = PingCount();
  auto back = Ping(held_count + 1, 35s);
  ASSERT_TRUE(back) << agent_->out();
  ExpectReading(Body(back), "down", 70001, 3, 21.5);
  EXPECT_TRUE(Eventually([&] { return Home().find(held) == std::string::npos; }, 10s)) << Home();
}

TEST_F(MachineDataE2E, RefusedReadingsArriveLateInOrder) {
  // The service refuses pings and late sends until `up` is set. The
  // handlers share this with the test; the agent may outlive the test body.
  struct Service {
    std::atomic<bool> up{false};
    std::mutex mu;
    std::vector<Json> accepted;  // the readings of late sends that got 200
  };
  auto service = std::make_shared<Service>();
  fake_.Handle("/api/v1/ping",
               [service](const FakeRequest&) { return FakeAnswer{.status = service->up ? 200 : 503}; });
  fake_.Handle("/api/v1/ping/late", [service](const FakeRequest& r) {
    if (!service->up) return FakeAnswer{.status = 503};
    Json pings = Json::parse(r.body)["pings"];
    std::lock_guard lock(service->mu);
    for (const Json& p : pings) service->accepted.push_back(p);
    return FakeAnswer{.status = 200, .body = R"({"received":)" + std::to_string(pings.size()) + "}"};
  });
  auto accepted_count = [&] {
    std::lock_guard lock(service->mu);
    return service->accepted.size();
  };

  ASSERT_NO_FATAL_FAILURE(StartPeer(Registers(1, 70000, 3, 215)));
  ASSERT_NO_FATAL_FAILURE(StartAgent(10));
  auto first = Ping(1, 15s);
  ASSERT_TRUE(first) << agent_->out();
  ExpectReading(Body(first), "run", 70000, 3, 21.5);
  // The refused reading is queued and tried late at once, and refused again.
  auto refused_late = fake_.WaitForRequest("/api/v1/ping/late", 1, 10s);
  ASSERT_TRUE(refused_late) << agent_->out();
  const Json refused = Json::parse(refused_late->body)["pings"];
  ASSERT_EQ(refused.size(), 1u) << refused_late->body;

  // When each status was set, by this clock (the agent's is the same).
  std::vector<SystemTime> set_at = {SystemTime{}};
  set_at.push_back(SystemNow());
  ASSERT_TRUE(peer_->Command("set " + Registers(2, 70001, 3, 215)));
  // Behind queued readings a reading waits its turn: the ping goes empty.
  auto second = Ping(2, 5s);
  ASSERT_TRUE(second) << agent_->out();
  EXPECT_EQ(second->body, "");

  set_at.push_back(SystemNow());
  ASSERT_TRUE(peer_->Command("set " + Registers(3, 70002, 3, 215)));
  ASSERT_TRUE(Ping(PingCount() + 1, 5s)) << agent_->out();
  // Until the queue is sent, pings go without data.
  const size_t pings_when_up = PingCount();
  service->up = true;

  // The next late send, one interval after the refused one, gets through.
  ASSERT_TRUE(Eventually([&] { return accepted_count() >= 2; }, 20s)) << agent_->out();
  std::vector<Json> late;
  {
    std::lock_guard lock(service->mu);
    late = service->accepted;
  }
  const std::vector<std::string> statuses = {"run", "down", "idle"};
  EXPECT_EQ(late[0], refused[0]) << "the first refused reading leads";
  size_t last_index = 0;
  std::optional<SystemTime> last_at;
  bool saw_down = false;
  for (const Json& r : late) {
    auto at = ParseRFC3339(r.value("at", ""));
    ASSERT_TRUE(at.ok()) << r.dump();
    if (last_at) {
      EXPECT_GT(*at, *last_at) << "readings out of order: " << r.dump();
    }
    last_at = *at;
    auto found = std::find(statuses.begin(), statuses.end(), r.value("status", ""));
    ASSERT_NE(found, statuses.end()) << r.dump();
    const size_t index = static_cast<size_t>(found - statuses.begin());
    EXPECT_GE(index, last_index) << "a status older than the one before it: " << r.dump();
    last_index = index;
    // Read no earlier than its registers were set (queue times keep
    // milliseconds).
    EXPECT_GE(*at + 1ms, set_at[index]) << r.dump();
    EXPECT_EQ(r.value("cycleCount", int64_t{0}), 70000 + static_cast<int64_t>(index)) << r.dump();
    EXPECT_EQ(r.value("badCount", int64_t{0}), 3) << r.dump();
    saw_down = saw_down || index == 1;
  }
  EXPECT_TRUE(saw_down) << "the reading of the status change was lost";

  // With the queue sent, the live pings carry data again, now the newest.
  std::optional<FakeRequest> live;
  ASSERT_TRUE(Eventually(
      [&] {
        auto pings = fake_.Requests("/api/v1/ping");
        for (size_t i = pings_when_up; i < pings.size() && !live; i++) {
          if (!pings[i].body.empty()) live = pings[i];
        }
        return live.has_value();
      },
      15s))
      << agent_->out();
  ExpectReading(Body(live), "idle", 70002, 3, 21.5);
}

// The machine on an S7 PLC: a bit for the status, bytes for the counts and
// a REAL for the temperature (tests/s7/snap7_peer.cjs serves them).
std::string S7SourcesJson(int port) {
  return R"({
  "connections": [
    {"id": "c0e2e0002", "name": "Line PLC", "type": "s7", "host": "127.0.0.1",
     "port": )" +
         std::to_string(port) + R"(, "rack": 0, "slot": 1, "pollMs": 100}
  ],
  "mappings": {
    "m1": {
      "connection": "c0e2e0002",
      "rules": [{"point": {"node": "DB1.DBX0.0"}, "test": "on", "status": "run"}],
      "otherwise": "idle",
      "cycles": {"node": "DB2.DBB7"},
      "bad": {"node": "MB0"},
      "metrics": [{"name": "temp", "point": {"node": "DB1.REAL14"}, "scale": 1}]
    }
  }
})";
}

TEST_F(MachineDataE2E, S7PlcValuesArePingedHeldWhileItIsGoneAndResumed) {
  Snap7Peer plc(480);
  ASSERT_TRUE(plc.error.empty()) << plc.error;
  ASSERT_NO_FATAL_FAILURE(StartAgentOn(10, S7SourcesJson(plc.port())));
  auto first = Ping(1, 15s);
  ASSERT_TRUE(first) << agent_->out();
  EXPECT_EQ(first->Header("Authorization"), "Bearer " + kToken);
  ExpectReading(Body(first), "run", 8, 1, 1.5);

  plc.Stop();
  const size_t pings_before = PingCount();
  const std::string held = "isn't pinging and shows No signal in Corvanta";
  std::string home;
  ASSERT_TRUE(Eventually(
      [&] {
        home = Home();
        return home.find(held) != std::string::npos;
      },
      25s))
      << home << agent_->out();
  EXPECT_NE(home.find("Can't read Line PLC (127.0.0.1:" + std::to_string(plc.port()) +
                      " refused the connection: check the address and that it is a Siemens S7 PLC"),
            std::string::npos)
      << home;
  EXPECT_EQ(PingCount(), pings_before);

  plc.Start();
  ASSERT_EQ(plc.error, "");
  auto back = Ping(pings_before + 1, 35s);
  ASSERT_TRUE(back) << agent_->out();
  ExpectReading(Body(back), "run", 8, 1, 1.5);
  EXPECT_TRUE(Eventually([&] { return Home().find(held) == std::string::npos; }, 10s)) << Home();
}

// The device of these tests: values set at start and at run time, and a
// restart on the same port.
TEST(MachineDataE2EPeer, SetsValuesAndRestartsOnItsPort) {
  auto peer = std::make_unique<PymodbusPeer>(
      kPeerScript, std::vector<std::string>{"--layout", "machine", "--set", "holding 5 7 8"});
  ASSERT_EQ(peer->startError(), "");
  const int port = peer->port();
  Context ctx = Context::Background();
  ModbusClient client(peer->address(), 1, 10s);
  auto regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 4, 3);
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ(*regs, (std::vector<uint16_t>{0, 7, 8}));
  ASSERT_TRUE(peer->Command("set holding 6 65535"));
  ASSERT_TRUE(peer->Command("set coil 199 1"));
  regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 5, 2);
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ(*regs, (std::vector<uint16_t>{7, 65535}));
  auto bits = client.ReadBits(ctx, ModbusArea::kCoil, 198, 2);
  ASSERT_TRUE(bits.ok()) << bits.error().text();
  EXPECT_EQ(*bits, (std::vector<bool>{false, true}));
  // Refused: beyond the block, out of range, unknown area.
  for (const char* bad : {"set holding 199 1 2", "set coil 0 2", "set holding 0 65536", "set flags 0 1"}) {
    EXPECT_FALSE(peer->Command(bad)) << bad;
  }

  // The peer goes first, leaving its side of the connection in TIME_WAIT;
  // the new one still gets the port, with fresh values.
  peer.reset();
  peer = std::make_unique<PymodbusPeer>(
      kPeerScript, std::vector<std::string>{"--layout", "machine", "--port", std::to_string(port)});
  ASSERT_EQ(peer->startError(), "");
  EXPECT_EQ(peer->port(), port);
  regs = client.ReadRegisters(ctx, ModbusArea::kHolding, 5, 1);
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ(*regs, (std::vector<uint16_t>{0}));
}

}  // namespace
}  // namespace tallywick
