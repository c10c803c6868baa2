// The agent behind a real setup-page server with the connection, mapping and
// meter pages: the fixture of the page handler tests.
#pragma once

#include <httplib.h>

#include <chrono>

#include "core/text.h"
#include "setup_page/handlers.h"
#include "setup_page/html/reads_from.h"
#include "sources/sources_file.h"
#include "unit/agent_fixture.h"
#include "unit/setup_test_server.h"

namespace tallywick {

class SourcePagesTest : public AgentTest {
 protected:
  // Machines m1 ("Press 1") and m2 are paired; the loop does not run, so
  // nothing is sent.
  void StartPages() {
    SaveMachines(2);
    if (!meters_.empty()) {
      auto saved = loadSaved(dir_);
      ASSERT_TRUE(saved.ok());
      ASSERT_FALSE(saveSaved(dir_, saved->Machines, meters_));
    }
    AgentOptions o = Options();
    if (rounds_) o.reader.newRound = rounds_;
    auto a = Agent::NewAgent(dir_, fake_.URL(), std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(*a);
    PageDataFor page = [this](const std::string& tab) {
      pageData d;
      static_cast<View&>(d) = agent_->Snapshot();
      d.Tab = tab;
      d.CSRF = testsupport::kTestToken;
      d.Product = "Corvanta";
      const Sources sources = agent_->Sources();
      d.Reads = machineReads(sources);
      d.MeterReads = meterReads(sources);
      return d;
    };
    addSourcePages(srv_.site().routes(), *agent_, page);
    addMeterPages(srv_.site().routes(), *agent_, page);
    srv_.Start();
  }
  void TearDown() override {
    srv_.Stop();  // open live streams use the agent
    if (agent_) agent_->Close();
    AgentTest::TearDown();
  }

  httplib::Headers Host() const { return {{"Host", srv_.host()}}; }
  httplib::Result Get(const std::string& path) { return srv_.Client().Get(path, Host()); }
  // Posts the fields, URL-encoded, with the form token first.
  httplib::Result Post(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& fields, bool token = true) {
    std::string body = token ? std::string("csrf=") + testsupport::kTestToken : "";
    for (const auto& [k, v] : fields)
      body += (body.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
    return srv_.Client().Post(path, Host(), body, "application/x-www-form-urlencoded");
  }
  // The first message of a live stream; the browser then goes away.
  std::string FirstEvent(const std::string& path) {
    std::string body;
    srv_.Client().Get(path, Host(), [&](const char* data, size_t n) {
      body.append(data, n);
      return body.find("\n\n") == std::string::npos;
    });
    const std::string start = "data: ";
    if (!body.starts_with(start) || !body.ends_with("\n\n")) return "";
    return body.substr(start.size(), body.size() - start.size() - 2);
  }
  // The stream's messages until one holds `want` (or the stream ends or
  // ten seconds pass); the last one read.
  std::string EventWith(const std::string& path, const std::string& want) {
    std::string body, last;
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    srv_.Client().Get(path, Host(), [&](const char* data, size_t n) {
      body.append(data, n);
      for (size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2)) {
        last = body.substr(0, end);
        if (last.find(want) != std::string::npos) return false;
      }
      return std::chrono::steady_clock::now() < due;
    });
    return last.starts_with("data: ") ? last.substr(6) : last;
  }
  std::string SourcesText() {
    fs::path p = fs::path(dir_) / kSourcesFile;
    return fs::exists(p) ? Slurp(p) : "";
  }
  std::string AddModbus(const std::string& name, int port = 1) {
    auto id = agent_->SaveConnection("", testsupport::ModbusTo(name, port, 1000));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }

  // Pairs the electricity meter e1 ("Main feed", kWh) beside the machines.
  void PairMainFeed(const std::string& rate_unit = "") {
    meters_ = {SavedMeter{.Server = fake_.URL(), .ProtectedToken = *protect("meter-token"), .MeterID = "e1",
                          .MeterName = "Main feed", .Utility = "electricity", .Unit = "kWh", .RateUnit = rate_unit}};
  }

  testsupport::SetupTestServer srv_;
  RoundMaker rounds_;  // the readers' rounds when set
  std::vector<SavedMeter> meters_;  // paired beside the machines when not empty
};

inline bool Has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

}  // namespace tallywick
