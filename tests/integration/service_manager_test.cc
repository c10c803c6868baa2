// The agent started by a service manager (systemd, Type=notify): the test
// plays the manager's notify socket and checks what the agent reports, and
// that the data folder is secured at the start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/free_port.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

const std::string kAgent = TALLYWICK_AGENT_BINARY;

// The manager's end: a unix datagram socket, bound to a path or, for a
// name starting with "@", to an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    if (name_[0] != '@') unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next message, or nothing when none comes within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("tallywick-service");
    data_ = (fs::path(root_) / "data").string();
    // A folder and settings file that anyone may read, as a careless copy
    // would leave them: the start must close them up.
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteConfig(int port) {
    fs::path config = fs::path(data_) / "config.json";
    std::ofstream(config) << "{\"port\": " << port << "}";
    fs::permissions(config, fs::perms(0644));
  }
  // The test itself may run under a service manager: only what is given
  // here reaches the agent.
  std::map<std::string, std::string> Env(const std::string& socket, const std::string& exec_pid = "") const {
    return {{"TALLYWICK_AGENT_DATA", data_}, {"NOTIFY_SOCKET", socket}, {"SYSTEMD_EXEC_PID", exec_pid}};
  }
  std::string Log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(fs::path(data_) / "logs")) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  std::string root_, data_;
};

TEST_F(ServiceManager, ReportsReadyOnceTheSetupPageIsUpAndStoppingOnTerm) {
  struct Case {
    const char* kind;
    std::string socket;
  } cases[] = {
      {"socket file", root_ + "/notify.sock"},
      {"abstract name", "@tallywick-notify-" + std::to_string(getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::permissions(data_, fs::perms(0755));
    const int port = testsupport::FreePort();
    WriteConfig(port);
    NotifySocket manager(c.socket);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);

    Subprocess agent({kAgent}, Env(c.socket));
    auto ready = manager.Next(20s);
    ASSERT_TRUE(ready.has_value()) << "no report from the agent; log:\n" << agent.out();
    EXPECT_EQ(*ready, "READY=1");

    // Ready means the page answers now, without waiting.
    httplib::Client page("127.0.0.1", port);
    auto res = page.Get("/anything");
    ASSERT_TRUE(res) << "the setup page was not up when the agent said it was ready";
    EXPECT_EQ(res->status, 404);

    EXPECT_EQ(ModeOf(data_), 0700u) << "the data folder is not restricted to its owner";
    EXPECT_EQ(ModeOf(fs::path(data_) / "config.json"), 0600u) << "the settings file is not restricted";
    struct stat st {};
    ASSERT_EQ(stat(data_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the data folder belongs to another account";

    // Under the manager nothing is echoed on the console; the log file has it all.
    EXPECT_EQ(agent.out().find("setup page ready"), std::string::npos) << agent.out();
    EXPECT_NE(Log().find("setup page ready at http://localhost:" + std::to_string(port)), std::string::npos);

    agent.Signal(SIGTERM);
    auto stopping = manager.Next(10s);
    ASSERT_TRUE(stopping.has_value()) << "no report of the stop";
    EXPECT_EQ(*stopping, "STOPPING=1");
    auto status = agent.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "the agent did not stop on SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(manager.Next(200ms), std::nullopt) << "nothing more after the stop report";
  }
}

TEST_F(ServiceManager, AnInheritedNotifySocketIsNotTheAgentsOwn) {
  // A copy started from a service's script inherits the service's socket,
  // but the manager started another process: it is a console start.
  const int port = testsupport::FreePort();
  WriteConfig(port);
  const std::string socket = root_ + "/notify.sock";
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.bound());

  Subprocess agent({kAgent}, Env(socket, std::to_string(getpid())));
  ASSERT_TRUE(agent.WaitForOutput("setup page ready at http://localhost:" + std::to_string(port), 20s))
      << "a console start echoes its log";
  EXPECT_EQ(ModeOf(data_), 0755u) << "a console start leaves the folder alone";
  agent.Signal(SIGTERM);
  auto status = agent.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(manager.Next(200ms), std::nullopt) << "nothing is reported to another process's manager";
}

TEST_F(ServiceManager, AFailedStartNeverReportsReady) {
  // Another program holds the port: the agent must fail without READY=1,
  // so the manager sees a failed start rather than a running service.
  httplib::Server holder;
  const int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  WriteConfig(port);
  const std::string socket = root_ + "/notify.sock";
  NotifySocket manager(socket);
  ASSERT_TRUE(manager.bound());

  auto r = testsupport::RunProgram({kAgent}, Env(socket), 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(manager.Next(200ms), std::nullopt);
  EXPECT_NE(Log().find("stopped: the setup page could not use 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << Log();
}

}  // namespace
}  // namespace tallywick
