// A machine or meter whose saved token can't be read after a restart, from
// outside the process: its mapping is kept but no longer read, the
// connections page offers to let go of it, and then the connection can be
// deleted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "link/saved.h"
#include "platform/protect.h"
#include "support/fake_service.h"
#include "support/free_port.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::Subprocess;

const std::string kConnection = "c0e2e0003";

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Device {
  const char* kind;  // "machine" or "meter"
  std::string id;
  std::string name;
  std::string mapping;  // its entry in sources.json, under "mappings" or "meters"
};

class UnpairedMappingE2E : public ::testing::TestWithParam<Device> {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-unpaired-e2e");
    port_ = testsupport::FreePort();
    // Nothing listens here: a reader given a point fails at once, one
    // without points says nobody maps to it.
    const int device_port = testsupport::FreePort();
    const Device& d = GetParam();
    const bool machine = std::string(d.kind) == "machine";
    std::ofstream(fs::path(dir_) / "sources.json") << R"({
  "connections": [
    {"id": ")" + kConnection + R"(", "name": "Line", "type": "modbus", "host": "127.0.0.1",
     "port": )" + std::to_string(device_port) + R"(, "unit": 1, "pollMs": 200}
  ],
  "mappings": {)" + (machine ? d.mapping : "") + R"(},
  "meters": {)" + (machine ? "" : d.mapping) + R"(}
})";
    std::ofstream(fs::path(dir_) / "config.json")
        << R"({"server": ")" << fake_.URL() << R"(", "port": )" << port_ << "}";
  }
  void TearDown() override {
    StopAgent();
    fs::remove_all(dir_);
  }

  void SaveDevice(const std::string& protected_token) {
    const Device& d = GetParam();
    std::vector<SavedMachine> machines;
    std::vector<SavedMeter> meters;
    if (std::string(d.kind) == "machine") {
      machines.push_back(SavedMachine{.Server = fake_.URL(), .ProtectedToken = protected_token, .MachineID = d.id,
                                      .MachineName = d.name, .IntervalSeconds = 60});
    } else {
      meters.push_back(SavedMeter{.Server = fake_.URL(), .ProtectedToken = protected_token, .MeterID = d.id,
                                  .MeterName = d.name, .Unit = "kWh"});
    }
    ASSERT_FALSE(saveSaved(dir_, machines, meters));
  }
  void StartAgent() {
    agent_ = std::make_unique<Subprocess>(
        std::vector<std::string>{TALLYWICK_AGENT_BINARY},
        std::map<std::string, std::string>{{"TALLYWICK_AGENT_DATA", dir_}, {"NOTIFY_SOCKET", ""}});
    ASSERT_TRUE(agent_->WaitForOutput("setup page ready", 20s)) << agent_->out() << agent_->err();
  }
  void StopAgent() {
    if (!agent_) return;
    agent_->Signal(SIGINT);
    EXPECT_TRUE(agent_->Wait(15s).has_value());
    agent_.reset();
  }
  std::string Connections() {
    httplib::Client page("127.0.0.1", port_);
    auto res = page.Get("/connections");
    return res && res->status == 200 ? res->body : "";
  }
  // Posts with the form token of the running agent, as its home page gives it.
  httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client page("127.0.0.1", port_);
    auto home = page.Get("/");
    std::smatch m;
    std::string token;
    if (home && std::regex_search(home->body, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re"))) token = m[1];
    EXPECT_FALSE(token.empty());
    return page.Post(path, "csrf=" + token + "&" + body, "application/x-www-form-urlencoded");
  }

  std::string dir_;
  int port_ = 0;
  FakeService fake_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_P(UnpairedMappingE2E, IsNotReadAndCanBeLetGoThenItsConnectionDeleted) {
  const Device& d = GetParam();
  const std::string unpaired = "an unpaired device (" + d.id + ")";

  // Paired: its point is read, and the device's failure shows.
  auto sealed = protect("e2e-token-" + d.id);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  ASSERT_NO_FATAL_FAILURE(SaveDevice(*sealed));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(Eventually([&] { return Has(Connections(), "Can&#39;t read since "); }, 20s)) << Connections();
  ASSERT_TRUE(Has(Connections(), d.name)) << Connections();
  StopAgent();

  // The token can't be read after the restart: the device is not paired.
  ASSERT_NO_FATAL_FAILURE(SaveDevice("bm90IGEgc2VhbGVkIHRva2Vu"));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(agent_->WaitForOutput("the saved token for " + d.name + " cannot be read here, pair it again", 5s))
      << agent_->out();
  std::string list = Connections();
  EXPECT_TRUE(Has(list, "<td>Not reading: no machine maps to it yet</td>")) << list;
  EXPECT_FALSE(Has(list, "Can&#39;t read since ")) << list;
  EXPECT_TRUE(Has(list, "<td class=\"narrow-hide\">" + unpaired + "</td>")) << list;
  EXPECT_TRUE(Has(list, "Stop reading data for " + unpaired + "</button>")) << list;

  auto refused = Post("/connections/delete", "confirmed=1&id=" + kConnection);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_TRUE(Has(refused->body, unpaired + " reads from this connection. Stop reading data for it first"))
      << refused->body;
  EXPECT_TRUE(Has(refused->body, "Stop reading data for " + unpaired + "</button>")) << refused->body;

  auto let_go = Post("/connections/unmap", std::string("confirmed=1&kind=") + d.kind + "&device=" + d.id);
  ASSERT_TRUE(let_go);
  EXPECT_EQ(let_go->status, 303) << let_go->body;
  list = Connections();
  EXPECT_FALSE(Has(list, unpaired)) << list;
  EXPECT_TRUE(Has(list, "<td class=\"narrow-hide\">none</td>")) << list;

  auto deleted = Post("/connections/delete", "confirmed=1&id=" + kConnection);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_FALSE(Has(Connections(), "c-" + kConnection));
  std::ifstream in(fs::path(dir_) / "sources.json");
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(Has(saved, kConnection)) << saved;
  EXPECT_FALSE(Has(saved, "\"" + d.id + "\"")) << saved;
}

INSTANTIATE_TEST_SUITE_P(
    MachineAndMeter, UnpairedMappingE2E,
    ::testing::Values(
        Device{"machine", "m-2", "Press 2",
               R"("m-2": {"connection": ")" + kConnection +
                   R"(", "rules": [{"point": {"area": "holding", "offset": 0, "type": "uint16"}, "test": "on",)"
                   R"( "value": 0, "status": "run"}]})"},
        Device{"meter", "meter-2", "Main feed",
               R"("meter-2": {"connection": ")" + kConnection +
                   R"(", "total": {"area": "holding", "offset": 0, "type": "uint16"}, "totalScale": 1,)"
                   R"( "everySeconds": 5})"}),
    [](const ::testing::TestParamInfo<Device>& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace tallywick
