// The service handler runs the real agent on 127.0.0.1 and answers the
// service manager's controls.
#include "process/service_handler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

using platform::ServiceControl;
using platform::ServiceStatus;

// One status report from the handler: the state and whether it accepts a stop control. The
// defaulted == lets whole sequences of reports be compared with EXPECT_EQ.
struct Report {
  ServiceStatus state;
  bool accepts_stop;
  bool operator==(const Report&) const = default;
};

class ServiceHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("tallywick-service");
    // Settings are loaded from the empty temporary folder. The server address is then replaced,
    // and the port is replaced with a free one so the setup page can bind it.
    auto [s, err] = loadSettings(dir_);
    ASSERT_FALSE(err) << err.text();
    s.Server = "http://127.0.0.1:9";
    s.Port = testsupport::FreePort();
    h_.s = s;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::pair<bool, uint32_t> Execute() {
    // Runs the handler with a throwaway argument list and the preloaded control queue. Each status
    // callback is recorded in reports_, and the pair the handler returns is passed back.
    return h_.Execute({"ignored"}, requests_, [this](ServiceStatus st, bool accepts) {
      reports_.push_back({st, accepts});
    });
  }

  std::string dir_;
  handler h_;
  platform::ControlQueue requests_;
  std::vector<Report> reports_;
  testsupport::LogCapture log_;
};

TEST_F(ServiceHandler, StopControlEndsWithExitCodeZeroAfterInterrogateAndOthers) {
  for (auto c : {ServiceControl::kInterrogate, ServiceControl::kOther, ServiceControl::kStop}) requests_.Push(c);
  // Interrogate and the other control each bring a repeat of the running report. Only stop ends
  // the run, and it ends with exit code 0.
  auto [specific, code] = Execute();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  std::vector<Report> want = {{ServiceStatus::kStartPending, false},
                              {ServiceStatus::kRunning, true},
                              {ServiceStatus::kRunning, true},
                              {ServiceStatus::kStopPending, false}};
  EXPECT_EQ(reports_, want);
  EXPECT_EQ(log_.Count("setup page ready at http://localhost:" + std::to_string(h_.s.Port)), 1u);
  EXPECT_EQ(log_.Count("stopped:"), 0u);
}

TEST_F(ServiceHandler, ShutdownControlAlsoStops) {
  requests_.Push(ServiceControl::kShutdown);
  EXPECT_EQ(Execute().second, 0u);
  EXPECT_EQ(reports_.back(), (Report{ServiceStatus::kStopPending, false}));
}

TEST_F(ServiceHandler, AgentThatCannotStartEndsWithExitCodeOneAndLogsWhy) {
  httplib::Server squatter;
  // Holding the setup page's port here makes the agent fail to start.
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", h_.s.Port));
  auto [specific, code] = Execute();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(log_.Count("stopped: the setup page could not use 127.0.0.1:" + std::to_string(h_.s.Port)), 1u);
  // The handler has already reported running when the agent fails, and no stop-pending report
  // follows.
  std::vector<Report> want = {{ServiceStatus::kStartPending, false}, {ServiceStatus::kRunning, true}};
  EXPECT_EQ(reports_, want);
}

}  // namespace
}  // namespace tallywick
