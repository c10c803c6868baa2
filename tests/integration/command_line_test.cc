// The command line and start-up, checked from outside the process.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/free_port.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunProgram;
using testsupport::Subprocess;

const std::string kAgent = TALLYWICK_AGENT_BINARY;

// Must equal the program's usage text byte for byte, since CommandTable compares whole outputs;
// only the config path varies.
std::string Usage(const std::string& config_path) {
  return "Corvanta Agent 0.6.0\n"
         "\n"
         "Usage:\n"
         "  tallywick-agent              run in this window (Ctrl+C to stop)\n"
         "  tallywick-agent install      install and start as a background service (run as administrator)\n"
         "  tallywick-agent uninstall    stop and remove the service\n"
         "  tallywick-agent version\n"
         "\n"
         "Settings come from " +
         config_path + " (optional; restart the agent after editing it).\n";
}

// Reads the whole file; a file that can't be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CommandLine : public ::testing::Test {
 protected:
  // A fresh temporary data directory for each test, removed afterwards, so config and logs never
  // pass from one test to the next.
  void SetUp() override { dir_ = testsupport::MakeTempDir("tallywick-cli"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Points the agent's data directory at this test's own directory on every run.
  std::map<std::string, std::string> Env() const {
    return {{"TALLYWICK_AGENT_DATA", dir_}, {"NOTIFY_SOCKET", ""}};
  }
  void WriteConfig(const std::string& text) { std::ofstream(fs::path(dir_) / "config.json") << text; }
  // Returns the first file in logs, which is the only one in a run this short; directory_iterator
  // throws if logs does not exist.
  std::string TodaysLog() const {
    for (const auto& e : fs::directory_iterator(fs::path(dir_) / "logs")) return Slurp(e.path());
    return "";
  }

  std::string dir_;
};

// The help spellings print usage on stdout with status 0; anything else prints it on stderr with
// status 2, including extra arguments, other letter case and "--version".
TEST_F(CommandLine, CommandTable) {
  const std::string usage = Usage(dir_ + "/config.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "0.6.0\n", ""},
      {{"-h"}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version", "extra"}, 2, "", usage},
      {{"help", "me"}, 2, "", usage},
      {{"Run"}, 2, "", usage},
      {{"VERSION"}, 2, "", usage},
      {{""}, 2, "", usage},
      {{"--version"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv, Env());
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// The steps themselves are tested with a stand-in systemctl; here only that
// the commands reach them and fail plainly, with status 1.
TEST_F(CommandLine, InstallAndUninstallFailPlainlyWhereTheyCannotWork) {
  // rfind from position 0 is a prefix test: the message must start with this text.
  auto r = RunProgram({kAgent, "install"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("TALLYWICK_AGENT_DATA is for development; the service always uses ", 0), 0u) << r.err;

  auto env = Env();
  // With only the temp directory on PATH, the systemctl lookup fails.
  env["PATH"] = dir_;  // no systemctl there
  r = RunProgram({kAgent, "uninstall"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "could not reach the service manager (run as administrator): systemctl is not on PATH; this computer "
            "does not run systemd\n");
}

TEST_F(CommandLine, BrokenConfigStopsTheStart) {
  // A port given as a JSON string instead of a number must stop start-up with status 1, with the
  // same line on stdout and in the log.
  WriteConfig("{\"port\": \"47100\"}");
  auto r = RunProgram({kAgent}, Env());
  EXPECT_EQ(r.status, 1);
  const std::string line = "cannot start, fix the config file: " + dir_ +
                           "/config.json: \"port\" must be a whole number, not a JSON string\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(TodaysLog().find(line), std::string::npos) << "the log file has it too";
  EXPECT_EQ(r.out.find("starting"), std::string::npos) << "nothing else starts";
}

TEST_F(CommandLine, RunsUntilInterruptedAndRefusesASecondCopy) {
  const int port = testsupport::FreePort();
  WriteConfig("{\"port\": " + std::to_string(port) + "}");
  const std::string url = "http://localhost:" + std::to_string(port);

  // Start, probe and stop run twice: once with no argument and SIGINT, once with "run" and
  // SIGTERM.
  for (int sig : {SIGINT, SIGTERM}) {
    // No argument and "run" are the same command.
    Subprocess agent(sig == SIGINT ? std::vector<std::string>{kAgent} : std::vector<std::string>{kAgent, "run"},
                     Env());
    ASSERT_TRUE(agent.WaitForOutput("setup page ready at " + url + "\n", 20s)) << agent.out() << agent.err();

    httplib::Client client("127.0.0.1", port);
    // A 404 for an unknown path shows the setup page is serving.
    auto res = client.Get("/anything");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);

    // A second copy started while the first holds the port must exit with status 1 and say why.
    auto second = RunProgram({kAgent}, Env());
    EXPECT_EQ(second.status, 1);
    const std::string stopped = "stopped: the setup page could not use 127.0.0.1:" + std::to_string(port) +
                                " (is the agent already running, or is the port in use? Set another \"port\" in " +
                                dir_ + "/config.json): ";
    EXPECT_NE(second.out.find(stopped), std::string::npos) << second.out;

    agent.Signal(sig);
    auto status = agent.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "the agent did not stop on signal " << sig;
    EXPECT_EQ(*status, 0);
  }

  // The log holds lines from both runs; each must begin with a date, a time and a space, then a
  // non-space character.
  const std::string log = TodaysLog();
  const std::string base = " Corvanta Agent 0.6.0 starting\n";
  EXPECT_NE(log.find(base), std::string::npos) << log;
  EXPECT_NE(log.find(" config " + dir_ + "/config.json (loaded)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" server https://app.corvanta.com, setup page " + url + " (port " + std::to_string(port) + ")\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" logs in " + dir_ + "/logs, kept 7 days, pings logged: false\n"), std::string::npos) << log;
  std::regex line_format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\s].*$)");
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line_format)) << l;

  bool named_by_day = false;
  // The log file's name must be agent- followed by year, month and day.
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "logs")) {
    named_by_day = std::regex_match(e.path().filename().string(), std::regex(R"(agent-\d{4}-\d{2}-\d{2}\.log)"));
  }
  EXPECT_TRUE(named_by_day);
}

// No config is written, so the agent must report defaults; it is stopped with SIGINT as soon as
// that line appears.
TEST_F(CommandLine, MissingConfigUsesDefaults) {
  // Port 47100 may be busy on a test machine, so only the first lines are checked.
  Subprocess agent({kAgent}, Env());
  ASSERT_TRUE(agent.WaitForOutput("(not found, using defaults)\n", 20s)) << agent.out();
  agent.Signal(SIGINT);
  EXPECT_TRUE(agent.Wait(10s).has_value());
}

}  // namespace
}  // namespace tallywick
