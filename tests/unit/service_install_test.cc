// The install, update and uninstall steps against a recording service
// manager, with real files in a temporary folder and a clock the test moves.
#include "process/service_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/files.h"
#include <random>

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using platform::ServiceStatus;
using namespace std::chrono_literals;

// What the fake manager was asked, one line per call, and what it answers.
struct Script {
  // Each entry is a call name, followed by its detail when there is one, in the order the code
  // under test made the calls.
  std::vector<std::string> calls;
  // Consulted by answer() and Query(), so any named call can be made to fail with a chosen error.
  std::map<std::string, Error> fail;  // call name -> error it gives
  // Whether Open finds the service; Create sets it, so a fresh install sees false and an update
  // sees true.
  bool exists = false;
  // Each Query takes the front status but pops only while more than one remains. So {kRunning,
  // kStopped} answers kRunning once, then kStopped forever after.
  std::deque<ServiceStatus> statuses;  // answers to Query, the last repeated
  // When set, every Query after the first returns this error, so the first status read still works
  // and only the waiting loop fails.
  Error fail_query_after_first;
  int queries = 0;

  // Records the call with its detail and returns the scripted error for that call name, or an
  // empty Error meaning success.
  Error answer(const std::string& call, const std::string& detail = "") {
    calls.push_back(detail.empty() ? call : call + " " + detail);
    auto it = fail.find(call);
    return it == fail.end() ? Error{} : it->second;
  }
};

// A service handle that records into the shared Script and answers from it; it holds a reference,
// so the Script must outlive it.
class FakeService : public platform::Service {
 public:
  explicit FakeService(Script& s) : s_(s) {}
  Error SetRecovery(const platform::RecoveryPolicy& p) override {
    std::string text;
    // Writes each restart delay as whole seconds, e.g. "10s 30s 60s ", followed by the reset
    // period, for exact comparison.
    for (auto d : p.restart_after) text += std::to_string(d.count()) + "s ";
    return s_.answer("recovery", text + "reset " + std::to_string(p.reset_after.count()) + "s");
  }
  Error Start() override { return s_.answer("start"); }
  Result<ServiceStatus> Query() override {
    s_.calls.push_back("query");
    // The counter increments on every Query, so this branch can only trigger from the second query
    // onward.
    if (s_.queries++ > 0 && s_.fail_query_after_first) return s_.fail_query_after_first;
    if (auto it = s_.fail.find("query"); it != s_.fail.end()) return it->second;
    // An empty list answers kStopped, so tests that set no statuses see a stopped service and no
    // stop call.
    ServiceStatus st = s_.statuses.empty() ? ServiceStatus::kStopped : s_.statuses.front();
    if (s_.statuses.size() > 1) s_.statuses.pop_front();
    return st;
  }
  Error Stop() override { return s_.answer("stop"); }
  Error Delete() override { return s_.answer("delete"); }

 private:
  Script& s_;
};

// A service manager that opens a handle only when Script.exists is true and creates by recording
// every entry field.
class FakeManager : public platform::ServiceManager {
 public:
  explicit FakeManager(Script& s) : s_(s) {}
  Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    s_.calls.push_back("open " + name);
    // The message mimics the platform's "does not exist" text. The install code treats this
    // failure as a fresh install and uninstall as not installed.
    if (!s_.exists) return Error::New("The specified service does not exist as an installed service.");
    return std::unique_ptr<platform::Service>(new FakeService(s_));
  }
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceEntry& entry) override {
    if (Error e = s_.answer("create", entry.name + " | " + entry.display_name + " | " + entry.description + " | " +
                                          entry.executable)) {
      return e;
    }
    // Set only after a successful create, so a scripted create failure leaves the service absent.
    s_.exists = true;
    return std::unique_ptr<platform::Service>(new FakeService(s_));
  }

 private:
  Script& s_;
};

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new folder of our own under the system's temporary folder; also built
// for Windows, where the POSIX test helpers are not.
fs::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    // create_directory returns false when the name is already taken, so the loop retries with a
    // new random number until it makes a folder of its own.
    if (fs::create_directory(dir)) return dir;
  }
}

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Makes missing parent folders first, then replaces the file's content.
  std::ofstream(p, std::ios::binary) << text;
}

// Public, so the tables of cases can arrange the fixture through a reference.
class ServiceInstall : public ::testing::Test {
 public:
  // Builds a fake system root with Program Files, ProgramData, a downloaded agent and a settings
  // file. It wires every InstallEnv hook to record into script_ or read the fixture's fields.
  void SetUp() override {
    // Also called again by the tables of cases: start from nothing.
    script_ = Script{};
    vars_.clear();
    // Reset on each call so an error arranged by one table case does not leak into the next.
    connect_error_ = secure_error_ = Error{};
    now_ = SteadyTime{};
    // The same folder again for every case of a table, so the texts the
    // table expects stay right.
    if (root_.empty()) {
      root_ = MakeTempDir("tallywick-install");
    } else {
      // TearDown removed the folder, so it is remade at the same path; the table's expected texts
      // embed these paths.
      fs::create_directories(root_);
    }
    program_files_ = root_ / "Program Files";
    program_data_ = root_ / "ProgramData";
    data_dir_ = program_data_ / "Tallywick Agent";
    download_ = root_ / "Downloads" / "tallywick-agent.exe";
    installed_ = program_files_ / "Tallywick Agent" / "tallywick-agent.exe";
    // By default the running program is the download, so install copies it into the installed
    // place.
    exe_ = download_;
    Put(download_, "new agent");
    vars_["ProgramFiles"] = program_files_.string();
    vars_["ProgramData"] = program_data_.string();
    // Port 47111 and this server make the setup URL and the "sending to" text the tests expect.
    Put(data_dir_ / "config.json", R"({"server": "https://plant.example.com", "port": 47111})");
    fs::create_directories(Link());  // there on every Windows

    env_.connect = [this]() -> Result<std::unique_ptr<platform::ServiceManager>> {
      script_.calls.push_back("connect");
      // A set connect error is returned before any manager exists, so no open call follows.
      if (connect_error_) return connect_error_;
      return std::unique_ptr<platform::ServiceManager>(new FakeManager(script_));
    };
    env_.executable = [this]() -> Result<std::string> { return exe_.string(); };
    // operator[] inserts and returns an empty string for unknown names, which stands for an unset
    // variable.
    env_.getenv = [this](const std::string& name) { return vars_[name]; };
    env_.default_data_dir = [this] { return data_dir_.string(); };
    // Records the folder and returns secure_error_; an empty error means securing worked.
    env_.secure_data_dir = [this](const std::string& dir) {
      script_.calls.push_back("secure " + dir);
      return secure_error_;
    };
    env_.open_browser = [this](const std::string& url) {
      script_.calls.push_back("browser " + url);
      // Always fails, which shows that a failed browser launch does not fail the install.
      return Error::New("no browser here");
    };
    env_.installed_dir = (program_files_ / "Tallywick Agent").string();
    env_.executable_name = "tallywick-agent.exe";
    env_.start_menu_dir = Link();
    env_.now = [this] { return now_; };
    // Advances the fake clock by the slept time instead of waiting, so the 30-second stop timeout
    // runs instantly; the log shows milliseconds, e.g. "sleep 300".
    env_.sleep = [this](Duration d) {
      script_.calls.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      now_ += d;
    };
    // Install's printed output goes to this temporary file, which Out() reads back in full.
    out_ = std::tmpfile();
    env_.out = out_;
  }
  // Also called by the table tests between cases, paired with SetUp, which opens a new output
  // file.
  void TearDown() override {
    std::fclose(out_);
    fs::remove_all(root_);
  }

  std::string Out() {
    // Rewinds to the start because the writes left the position at the end.
    std::rewind(out_);
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, out_)) text.append(buf, n);
    return text;
  }

  Settings LoadedSettings() {
    auto [s, err] = loadSettings(data_dir_.string());
    EXPECT_FALSE(err) << err.text();
    return s;
  }

  // Start menu Programs folder under the fake ProgramData; SetUp creates it empty.
  std::string Link() { return (program_data_ / "Microsoft" / "Windows" / "Start Menu" / "Programs").string(); }

  fs::path root_, program_files_, program_data_, data_dir_, download_, installed_;
  fs::path exe_;
  std::map<std::string, std::string> vars_;
  Script script_;
  Error connect_error_, secure_error_;
  SteadyTime now_{};
  std::FILE* out_ = nullptr;
  InstallEnv env_;
};

TEST_F(ServiceInstall, FreshInstallCopiesCreatesStartsAndLinksInOrder) {
  Error e = install(env_);
  ASSERT_FALSE(e) << e.text();

  const std::string config = (data_dir_ / "config.json").string();
  // The create detail joins name, display name, description and executable with " | ". The
  // description names the setup URL and the settings path.
  std::vector<std::string> want = {
      "secure " + data_dir_.string(),
      "connect",
      "open TallywickAgent",
      "create TallywickAgent | Corvanta Agent | Sends this machine's tallywick to Corvanta. Setup page: "
      "http://localhost:47111. Settings: " + config + " | " + installed_.string(),
      "recovery 10s 30s 60s reset 86400s",
      "start",
      "browser http://localhost:47111",
  };
  // The order proves that the data folder is secured before connecting, that recovery is set
  // before start, and that the browser comes last.
  EXPECT_EQ(script_.calls, want);
  EXPECT_EQ(Slurp(installed_), "new agent");
  // The installed folder must stay readable by other users.
  EXPECT_EQ(fs::status(installed_.parent_path()).permissions() & fs::perms::others_read, fs::perms::others_read);
  EXPECT_EQ(Slurp(fs::path(Link()) / "Corvanta Agent.url"),
            "[InternetShortcut]\r\nURL=http://localhost:47111/\r\n");
  // Nothing is printed about the failed browser launch; the last line announces the page either
  // way.
  EXPECT_EQ(Out(),
            "Installed and started, sending to https://plant.example.com\n"
            "Settings: " + config + " (optional; restart the service after editing it)\n"
            "Logs: " + (data_dir_ / "logs").string() + "\n"
            "Opening the setup page: http://localhost:47111\n");
}

TEST_F(ServiceInstall, InstallRunFromTheInstalledPlaceDoesNotCopyOntoItself) {
  Put(installed_, "already there");
  // Running from the installed place on a fresh install copies nothing but still completes.
  exe_ = installed_;
  ASSERT_FALSE(install(env_));
  EXPECT_EQ(Slurp(installed_), "already there");
  EXPECT_EQ(script_.calls.back(), "browser http://localhost:47111");
}

TEST_F(ServiceInstall, RecoveryAndStartMenuFailuresDoNotFailTheInstall) {
  script_.fail["recovery"] = Error::New("access denied");
  fs::remove(Link());
  // A file at the Start menu path makes writing the shortcut fail, which is reported first but
  // does not stop the install.
  Put(fs::path(Link()), "a file where the folder should be");
  ASSERT_FALSE(install(env_));
  std::string out = Out();
  // rfind at position 0 returning 0 means the output starts with the prefix.
  EXPECT_EQ(out.rfind("No Start menu shortcut: ", 0), 0u) << out;
  EXPECT_NE(out.find("\nInstalled and started, sending to https://plant.example.com\n"), std::string::npos) << out;
}

// Linux: no Start menu, and the program has no ".exe".
TEST_F(ServiceInstall, WithoutAStartMenuNoLinkIsWrittenOrRemoved) {
  // An empty start_menu_dir turns off both writing and removing shortcuts.
  env_.start_menu_dir = "";
  env_.executable_name = "tallywick-agent";
  installed_ = program_files_ / "Tallywick Agent" / "tallywick-agent";
  ASSERT_FALSE(install(env_));
  EXPECT_EQ(Slurp(installed_), "new agent");
  // No shortcut was written into the existing Start menu folder.
  EXPECT_TRUE(fs::is_empty(Link()));
  EXPECT_EQ(Out().rfind("Installed and started, sending to https://plant.example.com\n", 0), 0u) << Out();

  exe_ = installed_;
  Error e = install(env_);
  // The refusal names executable_name, so here it has no ".exe".
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "this is the installed copy; run install from the newly downloaded tallywick-agent instead");

  Put(fs::path(Link()) / "Tallywick Agent.url", "kept: not ours to remove here");
  ASSERT_FALSE(uninstallService(env_));
  // Without a Start menu folder, uninstall leaves even a shortcut with a matching name in place.
  EXPECT_TRUE(fs::exists(fs::path(Link()) / "Tallywick Agent.url"));
  EXPECT_EQ(script_.calls.back(), "delete");
}

TEST_F(ServiceInstall, RefusalsAndFailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(ServiceInstall&)> arrange;
    std::string want;
    std::vector<std::string> last_calls;  // the calls made, from the end
  };
  // Taken once before the loop; this is valid because SetUp reuses root_, so each case sees the
  // same paths.
  const std::string dir = data_dir_.string();
  const std::string installed = installed_.string();
  std::vector<Case> cases = {
      {"development folder set", [](ServiceInstall& t) { t.vars_["TALLYWICK_AGENT_DATA"] = "/tmp/dev"; },
       "TALLYWICK_AGENT_DATA is for development; the service always uses " + dir +
           ". Unset it and run install again",
       {}},
      {"folder cannot be secured", [](ServiceInstall& t) { t.secure_error_ = Error::New("chown: not permitted"); },
       "could not restrict " + dir + " to administrators (run as administrator): chown: not permitted",
       {"secure " + dir}},
      {"broken settings file", [](ServiceInstall& t) { Put(t.data_dir_ / "config.json", R"({"port": "x"})"); },
       "fix the config file first: ", {"secure " + dir}},
      {"installed folder cannot be made",
       [](ServiceInstall& t) { Put(t.program_files_ / "Tallywick Agent", "a file"); },
       "could not create " + (program_files_ / "Tallywick Agent").string() + " (run as administrator): ",
       {"secure " + dir}},
      {"no service manager", [](ServiceInstall& t) { t.connect_error_ = Error::New("Access is denied."); },
       "could not reach the service manager (run as administrator): Access is denied.", {"connect"}},
      {"copy fails", [](ServiceInstall& t) { t.exe_ = t.root_ / "missing.exe"; },
       "could not copy the agent to " + installed + ": open ", {"open TallywickAgent"}},
      {"create fails", [](ServiceInstall& t) { t.script_.fail["create"] = Error::New("create refused"); },
       "create refused", {}},
      {"start fails", [](ServiceInstall& t) { t.script_.fail["start"] = Error::New("start refused"); },
       "start refused", {"recovery 10s 30s 60s reset 86400s", "start"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean fixture: output closed, folder removed, then rebuilt at the
    // same path with a fresh script.
    TearDown();
    SetUp();
    // The arrange step runs after SetUp, so it can override whatever SetUp prepared.
    c.arrange(*this);
    Error e = install(env_);
    ASSERT_TRUE(e);
    // Only a prefix is compared where the rest comes from the file system or the decoder.
    EXPECT_EQ(e.text().rfind(c.want, 0), 0u) << e.text();
    if (!c.last_calls.empty()) {
      ASSERT_GE(script_.calls.size(), c.last_calls.size());
      std::vector<std::string> tail(script_.calls.end() - c.last_calls.size(), script_.calls.end());
      EXPECT_EQ(tail, c.last_calls);
    }
    // A failed install prints nothing; everything goes into the error.
    EXPECT_EQ(Out(), "");
    // This refusal happens before the folder is secured or the service manager is reached.
    if (std::string(c.name) == "development folder set") {
      EXPECT_TRUE(script_.calls.empty());
    }
  }
}

// Same fixture, but the service already exists and an old agent sits in the installed place, so
// install takes the update path.
class ServiceUpdate : public ServiceInstall {
 public:
  void SetUp() override {
    ServiceInstall::SetUp();
    script_.exists = true;
    Put(installed_, "old agent");
  }
};

TEST_F(ServiceUpdate, StopsWaitsSwapsAndRestarts) {
  // Traced: query kRunning, stop, then three rounds of sleep and query (kStopPending,
  // kStopPending, kStopped), then start, giving three sleeps.
  script_.statuses = {ServiceStatus::kRunning, ServiceStatus::kStopPending, ServiceStatus::kStopPending,
                      ServiceStatus::kStopped};
  // A leftover ".old" file from an earlier update must not block this one and is gone afterwards.
  Put(installed_.string() + ".old", "left over from an earlier update");
  Error e = install(env_);
  ASSERT_FALSE(e) << e.text();
  std::vector<std::string> want = {"secure " + data_dir_.string(),
                                   "connect",
                                   "open TallywickAgent",
                                   "query",
                                   "stop",
                                   "sleep 300",
                                   "query",
                                   "sleep 300",
                                   "query",
                                   "sleep 300",
                                   "query",
                                   "start"};
  EXPECT_EQ(script_.calls, want);
  EXPECT_EQ(Slurp(installed_), "new agent");
  // The old agent is moved aside to ".old" and removed once the new copy is in place.
  EXPECT_FALSE(fs::exists(installed_.string() + ".old"));
  EXPECT_EQ(Out(),
            "Updated to 0.6.0 and restarted, sending to https://plant.example.com\n"
            "Setup page: http://localhost:47111\n");
}

TEST_F(ServiceUpdate, AStoppedServiceOrAFailedFirstQueryIsNotStopped) {
  // Both a stopped service and a failed first status read skip stop and go straight to copy and
  // start.
  for (bool query_fails : {false, true}) {
    SCOPED_TRACE(query_fails);
    TearDown();
    SetUp();
    if (query_fails) script_.fail["query"] = Error::New("query refused");
    ASSERT_FALSE(install(env_));
    std::vector<std::string> want = {"secure " + data_dir_.string(), "connect", "open TallywickAgent", "query",
                                     "start"};
    EXPECT_EQ(script_.calls, want);
    EXPECT_EQ(Slurp(installed_), "new agent");
  }
}

// The update copies from a download that is missing, after stopping a running service.
TEST_F(ServiceUpdate, FailedCopyPutsTheOldAgentBackAndRestartsIt) {
  exe_ = root_ / "Downloads" / "vanished.exe";
  script_.statuses = {ServiceStatus::kRunning, ServiceStatus::kStopped};
  Error e = install(env_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("could not copy the agent to " + installed_.string() + ": open ", 0), 0u) << e.text();
  // The moved-aside old agent is restored and restarted, and no ".old" is left.
  EXPECT_EQ(Slurp(installed_), "old agent");
  EXPECT_FALSE(fs::exists(installed_.string() + ".old"));
  EXPECT_EQ(script_.calls.back(), "start");
  EXPECT_EQ(Out(), "");
}

TEST_F(ServiceUpdate, FailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(ServiceUpdate&)> arrange;
    std::string want;
    std::string last_call;
    std::string installed_after;
  };
  std::vector<Case> cases = {
      {"installed copy", [](ServiceUpdate& t) { t.exe_ = t.installed_; },
       "this is the installed copy; run install from the newly downloaded tallywick-agent.exe instead",
       "open TallywickAgent", "old agent"},
      {"stop refused",
       [](ServiceUpdate& t) {
         // kRunning repeats for every query, so only the refused stop ends the update.
         t.script_.statuses = {ServiceStatus::kRunning};
         t.script_.fail["stop"] = Error::New("stop refused");
       },
       "could not stop the running agent: stop refused", "stop", "old agent"},
      {"never stops", [](ServiceUpdate& t) { t.script_.statuses = {ServiceStatus::kStopPending}; },
       "the running agent did not stop within 30 seconds; stop the service and run install again", "query",
       "old agent"},
      {"query fails while waiting",
       [](ServiceUpdate& t) {
         // The first query sees kRunning and triggers stop; the query in the waiting loop then
         // fails.
         t.script_.statuses = {ServiceStatus::kRunning};
         t.script_.fail_query_after_first = Error::New("query refused");
       },
       "query refused", "query", "old agent"},
      {"old agent cannot be moved aside",
       [](ServiceUpdate& t) { Put(fs::path(t.installed_.string() + ".old") / "in-the-way", "x"); },
       "could not move the old agent aside: ", "query", "old agent"},
      {"restart fails", [](ServiceUpdate& t) { t.script_.fail["start"] = Error::New("start refused"); },
       "updated, but the service did not start: start refused", "start", "new agent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    Error e = install(env_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind(c.want, 0), 0u) << e.text();
    EXPECT_EQ(script_.calls.back(), c.last_call);
    // Only a failed restart leaves the new agent installed; every earlier failure leaves the old
    // one.
    EXPECT_EQ(Slurp(installed_), c.installed_after);
    EXPECT_EQ(Out(), "");
  }
}

TEST_F(ServiceUpdate, WaitsThirtySecondsInStepsOf300Milliseconds) {
  script_.statuses = {ServiceStatus::kStopPending};
  ASSERT_TRUE(install(env_));
  // kStopPending repeats forever, so waiting ends only at the fake clock's deadline.
  size_t sleeps = std::count(script_.calls.begin(), script_.calls.end(), "sleep 300");
  EXPECT_EQ(sleeps, 100u);  // 30 s / 300 ms, then the deadline is seen
}

TEST_F(ServiceInstall, UninstallStopsDeletesAndRemovesBothLinks) {
  script_.exists = true;
  Put(fs::path(Link()) / "Corvanta Agent.url", "x");
  Put(fs::path(Link()) / "Tallywick Agent.url", "x");
  Put(installed_, "installed agent");
  // A stop error during uninstall is ignored, and delete still runs.
  script_.fail["stop"] = Error::New("not running");  // ignored
  ASSERT_FALSE(uninstallService(env_));
  std::vector<std::string> want = {"connect", "open TallywickAgent", "stop", "delete"};
  EXPECT_EQ(script_.calls, want);
  EXPECT_FALSE(fs::exists(fs::path(Link()) / "Corvanta Agent.url"));
  EXPECT_FALSE(fs::exists(fs::path(Link()) / "Tallywick Agent.url"));
  // Uninstall leaves the installed program and, per the message, the data folder.
  EXPECT_TRUE(fs::exists(installed_));
  EXPECT_EQ(Out(), "Removed. The pairing stays in " + data_dir_.string() +
                       " until you delete that folder; unpair first to revoke it in Corvanta.\n");
}

TEST_F(ServiceInstall, UninstallFailures) {
  // script_.exists is false, so Open fails and is reported as not installed.
  EXPECT_EQ(uninstallService(env_).text(), "the service is not installed");
  script_.exists = true;
  // From here the service exists but delete fails, and that error is returned as it is.
  script_.fail["delete"] = Error::New("marked for deletion");
  EXPECT_EQ(uninstallService(env_).text(), "marked for deletion");
  // A connect failure is reported before any service is opened.
  connect_error_ = Error::New("Access is denied.");
  EXPECT_EQ(uninstallService(env_).text(), "could not reach the service manager (run as administrator): Access is denied.");
  EXPECT_EQ(Out(), "");
}

TEST(SamePath, ComparesAbsoluteTexts) {
  EXPECT_TRUE(samePath("/opt/a/tallywick-agent.exe", "/opt/a/tallywick-agent.exe"));
  EXPECT_FALSE(samePath("/opt/a/tallywick-agent.exe", "/opt/b/tallywick-agent.exe"));
  auto cwd = fs::current_path();
  // A relative path is compared after resolving it against the current folder.
  EXPECT_TRUE(samePath("tallywick-agent.exe", (cwd / "tallywick-agent.exe").string()));
}

TEST(CopyFile, CopiesWholeAndReplaces) {
  fs::path dir = MakeTempDir("tallywick-copy");
  std::string big(300000, '\0');
  // Bytes from i*7 cover every value, zeros included. A target that is shorter gets replaced
  // whole, so a cut-off or partial copy would differ.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  Put(dir / "from", big);
  Put(dir / "to", "something longer than nothing at all");
  EXPECT_FALSE(copyFile((dir / "from").string(), (dir / "to").string()));
  EXPECT_EQ(Slurp(dir / "to"), big);
  // A missing source gives ErrNotExist and creates no target file.
  EXPECT_TRUE(copyFile((dir / "none").string(), (dir / "to2").string()).Is(ErrNotExist()));
  EXPECT_FALSE(fs::exists(dir / "to2"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tallywick
