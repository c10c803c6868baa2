// "install" and "uninstall" of the built agent on Linux, run in a temporary
// root with a stand-in systemctl first on PATH: it notes every call and
// answers as each test arranges, so the steps, their order and their
// messages are seen from outside without a running systemd.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/systemd_unit.h"
#include "support/subprocess.h"

namespace tallywick {
namespace {

namespace fs = std::filesystem;
using testsupport::RunProgram;

// The built binary under test; each SetUp copies it into the temporary root as download_.
const std::string kAgent = TALLYWICK_AGENT_BINARY;
// Name of the unit file, and of the unit in the systemctl calls the tests expect.
const std::string kUnit = "tallywick-agent.service";

// Notes "$*" in calls (for start, with the installed folder's files beside
// it), fails a subcommand when fail-<subcommand> exists (saying its text),
// and answers is-active from the lines of is-active, one per call, the last
// one repeated. When it answers "inactive" it removes the file named in
// remove-when-stopped, if any: a way to make the copy that follows fail.
const char kFakeSystemctl[] = R"SH(#!/bin/sh
state="$FAKE_SYSTEMCTL_STATE"
sub="$1"
line="$*"
if [ "$sub" = start ]; then
  line="$line [$(ls -A "$FAKE_SYSTEMCTL_WATCH" | tr '\n' ' ' | sed 's/ $//')]"
fi
printf '%s\n' "$line" >> "$state/calls"
if [ -f "$state/fail-$sub" ]; then cat "$state/fail-$sub" >&2; exit 1; fi
if [ "$sub" = is-active ]; then
  answer=$(head -n 1 "$state/is-active")
  if [ "$(wc -l < "$state/is-active")" -gt 1 ]; then sed -i 1d "$state/is-active"; fi
  echo "$answer"
  if [ "$answer" = inactive ] && [ -f "$state/remove-when-stopped" ]; then rm -f "$(cat "$state/remove-when-stopped")"; fi
  if [ "$answer" = active ]; then exit 0; fi
  exit 3
fi
exit 0
)SH";

// Reads the whole file as bytes. A missing file reads as an empty string, which Calls turns into
// no lines.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first and overwrites any file already there.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the permission bits, including setuid, setgid and sticky, without the file type. A
// failed stat is recorded as a test failure, and the zeroed struct then gives 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns one entry per newline-separated line, without the newline; empty text yields no entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Public, so the tables of cases can arrange the fixture through a reference.
class SystemdInstall : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("tallywick-systemd");
    bin_ = root_ / "bin";
    state_ = root_ / "systemctl";
    data_dir_ = root_ / "ProgramData" / "Tallywick Agent";
    installed_dir_ = root_ / "usr" / "local" / "lib" / "tallywick-agent";
    installed_ = installed_dir_ / "tallywick-agent";
    unit_ = root_ / "etc" / "systemd" / "system" / kUnit;
    download_ = root_ / "Downloads" / "tallywick-agent";
    fs::create_directories(state_);
    fs::create_directories(unit_.parent_path());
    Put(bin_ / "systemctl", kFakeSystemctl);
    // The scripts must be executable to be run from PATH.
    fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
    Put(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$FAKE_SYSTEMCTL_STATE/xdg-open.tmp\"\n"
                           "mv \"$FAKE_SYSTEMCTL_STATE/xdg-open.tmp\" \"$FAKE_SYSTEMCTL_STATE/xdg-open\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // A single "inactive" line, repeated on every call, means no service is running unless a test
    // arranges otherwise.
    Put(state_ / "is-active", "inactive\n");
    // Port 47112 from these settings shows up in the install messages and in the unit description.
    Put(data_dir_ / "config.json", R"({"server": "https://plant.example.com", "port": 47112})");
    fs::create_directories(download_.parent_path());
    fs::copy_file(kAgent, download_);
  }
  // The table tests call TearDown and SetUp between cases on the same fixture, so the two strings
  // a case may set are cleared here.
  void TearDown() override {
    fs::remove_all(root_);
    dev_data_.clear();
    display_.clear();
  }

  std::map<std::string, std::string> Env() const {
    return {
        {"PATH", bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
        {"ProgramData", (root_ / "ProgramData").string()},
        {"TALLYWICK_AGENT_INSTALL_DIR", installed_dir_.string()},
        {"TALLYWICK_AGENT_UNIT_DIR", unit_.parent_path().string()},
        {"FAKE_SYSTEMCTL_STATE", state_.string()},
        {"FAKE_SYSTEMCTL_WATCH", installed_dir_.string()},
        {"TALLYWICK_AGENT_DATA", dev_data_},
        {"NOTIFY_SOCKET", ""},
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", ""},
    };
  }

  // Runs program with a single command word and the fixture's environment.
  testsupport::RunResult Agent(const fs::path& program, const std::string& command) {
    return RunProgram({program.string(), command}, Env());
  }
  // Every systemctl call so far, in order, as the fake noted it.
  std::vector<std::string> Calls() { return Lines(Slurp(state_ / "calls")); }

  // A service installed earlier: its unit and an older copy of the agent.
  void InstalledBefore() {
    // The unit starts the installed copy, which holds "old agent" so that a swap can be told apart
    // from no swap.
    Put(unit_, "[Service]\nExecStart=" + installed_.string() + "\n");
    Put(installed_, "old agent");
  }

  fs::path root_, bin_, state_, data_dir_, installed_dir_, installed_, unit_, download_;
  std::string dev_data_;  // TALLYWICK_AGENT_DATA for the agent; "" leaves it unset
  std::string display_;   // DISPLAY: a desktop session when set
};

TEST_F(SystemdInstall, FreshInstallCopiesWritesTheUnitEnablesAndStartsInOrder) {
  // A fresh install: no unit and no installed copy exist yet.
  auto r = Agent(download_, "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string config = (data_dir_ / "config.json").string();
  EXPECT_EQ(r.out,
            "Installed and started, sending to https://plant.example.com\n"
            "Settings: " + config + " (optional; restart the service after editing it)\n"
            "Logs: " + (data_dir_ / "logs").string() + "\n"
            "Opening the setup page: http://localhost:47112\n");
  // The bracketed part lists the install folder at the moment start ran, showing the copy was in
  // place before the service started.
  std::vector<std::string> want = {"daemon-reload", "enable " + kUnit, "daemon-reload",
                                   "start " + kUnit + " [tallywick-agent]"};
  EXPECT_EQ(Calls(), want);

  // The installed file is byte for byte the built agent.
  EXPECT_EQ(Slurp(installed_), Slurp(kAgent));
  EXPECT_EQ(Mode(installed_), 0755u);
  EXPECT_EQ(Mode(installed_dir_), 0755u);
  EXPECT_EQ(Mode(unit_), 0644u);
  // The data folder and its settings file end up readable only by their owner.
  EXPECT_EQ(Mode(data_dir_), 0700u);
  EXPECT_EQ(Mode(data_dir_ / "config.json"), 0600u);

  const std::string unit = Slurp(unit_);
  // Each wanted line must appear as a whole line, which is why the search wraps it in newlines.
  for (std::string line : {
           "Description=Corvanta Agent: Sends this machine's tallywick to Corvanta. Setup page: "
           "http://localhost:47112. Settings: " + config,
           std::string("Type=notify"), "ExecStart=\"" + installed_.string() + "\"",
           std::string("Restart=on-failure"), std::string("RestartSec=10"),
           "ReadWritePaths=\"" + data_dir_.string() + "\"",
           std::string("WantedBy=multi-user.target")}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
  }
  // systemd only warns about settings it cannot read, so a clean check is
  // one that says nothing at all.
  auto verify = RunProgram({"/usr/bin/systemd-analyze", "verify", unit_.string()});
  // This check needs systemd-analyze at /usr/bin on the machine running the tests.
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out + verify.err, "");

  // Without a desktop session the address is only printed.
  EXPECT_FALSE(fs::exists(state_ / "xdg-open"));

  // The installed copy is the agent itself, and runs.
  auto version = RunProgram({installed_.string(), "version"}, Env());
  // The installed copy answers the version command with exit status 0.
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.6.0\n");
}

TEST_F(SystemdInstall, ADesktopSessionGetsTheSetupPageOpened) {
  display_ = ":0";
  auto r = Agent(download_, "install");
  ASSERT_EQ(r.status, 0) << r.err;
  // xdg-open runs detached, so it may finish after the agent.
  const fs::path opened = state_ / "xdg-open";
  // Polls up to 200 times at 50 ms, ten seconds in all, before the read below.
  for (int i = 0; i < 200 && !fs::exists(opened); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The setup page address is passed to xdg-open as its only argument.
  EXPECT_EQ(Slurp(opened), "http://localhost:47112\n");
}

TEST_F(SystemdInstall, FailuresOfAFreshInstallGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(SystemdInstall&)> arrange;
    std::string want;  // the start of the error, with {root} for the temporary root
    std::vector<std::string> calls;
    bool unit_left = false;
  };
  // Each case has a new temporary root.
  const std::string dir = "{root}/ProgramData/Tallywick Agent";
  // Each case has a name, a step that spoils one thing, the start of the expected error, the
  // systemctl calls that must have happened, and whether the unit file remains.
  const std::vector<Case> cases = {
      {"development folder set", [](SystemdInstall& t) { t.dev_data_ = (t.root_ / "dev").string(); },
       "TALLYWICK_AGENT_DATA is for development; the service always uses " + dir +
           ". Unset it and run install again",
       {}},
      {"broken settings file", [](SystemdInstall& t) { Put(t.data_dir_ / "config.json", R"({"port": 0})"); },
       "fix the config file first: " + dir + "/config.json: \"port\" must be between 1 and 65535, not 0", {}},
      {"installed folder cannot be made", [](SystemdInstall& t) { Put(t.installed_dir_, "a file"); },
       "could not create {root}/usr/local/lib/tallywick-agent (run as administrator): ", {}},
      {"daemon-reload fails",
       [](SystemdInstall& t) { Put(t.state_ / "fail-daemon-reload", "Access denied\n"); },
       "systemctl daemon-reload: Access denied", {"daemon-reload"}},
      {"enable fails", [](SystemdInstall& t) { Put(t.state_ / "fail-enable", "Unit file is masked.\n"); },
       "systemctl enable " + kUnit + ": Unit file is masked.", {"daemon-reload", "enable " + kUnit}},
      {"start fails",
       [](SystemdInstall& t) {
         // systemctl writes two lines of text here, and the expected message carries only the last
         // one.
         Put(t.state_ / "fail-start", "Job for tallywick-agent.service failed.\nSee the journal for details.\n");
       },
       "systemctl start " + kUnit + ": See the journal for details.",
       {"daemon-reload", "enable " + kUnit, "daemon-reload", "start " + kUnit + " [tallywick-agent]"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins from a fresh root, since the previous case may have left files behind and
    // set fixture strings.
    TearDown();
    SetUp();
    c.arrange(*this);
    std::string want = c.want;
    // Replaces the first {root} with this case's temporary root; no case holds more than one.
    if (size_t at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root_.string());
    auto r = Agent(download_, "install");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind at position 0 can match only at the start, so this checks that the error begins with
    // want.
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
    // When an early step fails, the later systemctl calls never happen.
    EXPECT_EQ(Calls(), c.calls);
    // A unit that was not enabled is not left behind.
    EXPECT_EQ(fs::exists(unit_), c.unit_left);
  }
}

TEST_F(SystemdInstall, UpdateStopsWaitsSwapsAndStarts) {
  InstalledBefore();
  // A stale .old file from an earlier update must not stop this one.
  Put(installed_.string() + ".old", "left over from an earlier update");
  // is-active answers active, then deactivating, then inactive, so the install stops the service
  // and polls until it has stopped.
  Put(state_ / "is-active", "active\ndeactivating\ninactive\n");
  auto r = Agent(download_, "install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updated to 0.6.0 and restarted, sending to https://plant.example.com\n"
            "Setup page: http://localhost:47112\n");
  // An update makes no daemon-reload or enable call: the unit already exists and is kept.
  std::vector<std::string> want = {"is-active " + kUnit, "stop --no-block " + kUnit, "is-active " + kUnit,
                                   "is-active " + kUnit, "start " + kUnit + " [tallywick-agent]"};
  EXPECT_EQ(Calls(), want);
  EXPECT_EQ(Slurp(installed_), Slurp(kAgent));
  EXPECT_EQ(Mode(installed_), 0755u);
  EXPECT_EQ(Slurp(unit_), "[Service]\nExecStart=" + installed_.string() + "\n") << "an update keeps the unit";

  // Run again from the installed copy: refused, nothing stopped.
  fs::remove(state_ / "calls");
  // Running install from the installed copy itself is refused before any systemctl call.
  r = Agent(installed_, "install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "this is the installed copy; run install from the newly downloaded tallywick-agent instead\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemdInstall, FailedCopyPutsTheOldAgentBackAndStartsIt) {
  InstalledBefore();
  // The second is-active answer, inactive, makes the fake remove the download named in
  // remove-when-stopped. The copy that follows then finds no source.
  Put(state_ / "is-active", "active\ninactive\n");
  Put(state_ / "remove-when-stopped", download_.string());
  auto r = Agent(download_, "install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error names the copy target and the failed open of the removed download.
  EXPECT_EQ(r.err, "could not copy the agent to " + installed_.string() + ": open " + download_.string() +
                       ": no such file or directory\n");
  // After the failed copy, the service is started again on the old agent.
  std::vector<std::string> want = {"is-active " + kUnit, "stop --no-block " + kUnit, "is-active " + kUnit,
                                   "start " + kUnit + " [tallywick-agent]"};
  EXPECT_EQ(Calls(), want);
  EXPECT_EQ(Slurp(installed_), "old agent");
}

TEST_F(SystemdInstall, FailuresOfAnUpdateGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(SystemdInstall&)> arrange;
    std::string want;
    std::string last_call;
    bool swapped;  // the new agent is in place afterwards
  };
  // Each case gives what to spoil, the start of the expected error, the last systemctl call made,
  // and whether the new agent was swapped in.
  const std::vector<Case> cases = {
      {"stop refused",
       [](SystemdInstall& t) {
         // A running service whose stop is refused.
         Put(t.state_ / "is-active", "active\n");
         Put(t.state_ / "fail-stop", "Access denied\n");
       },
       "could not stop the running agent: systemctl stop --no-block " + kUnit + ": Access denied",
       "stop --no-block " + kUnit, false},
      {"old agent cannot be moved aside",
       [](SystemdInstall& t) { Put(fs::path(t.installed_.string() + ".old") / "in-the-way", "x"); },
       "could not move the old agent aside: ", "is-active " + kUnit, false},
      {"start fails after the swap", [](SystemdInstall& t) { Put(t.state_ / "fail-start", "Job failed.\n"); },
       "updated, but the service did not start: systemctl start " + kUnit + ": Job failed.",
       "start " + kUnit + " [tallywick-agent]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // InstalledBefore runs after each reset, so every case is an update.
    InstalledBefore();
    c.arrange(*this);
    auto r = Agent(download_, "install");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
    ASSERT_FALSE(Calls().empty());
    // Where a non-empty folder sits at the .old path, the service stays inactive, so is-active is
    // the only call before the move fails.
    EXPECT_EQ(Calls().back(), c.last_call);
    // Only a failure after the swap leaves the new agent in place.
    EXPECT_EQ(Slurp(installed_), c.swapped ? Slurp(kAgent) : "old agent");
  }
}

TEST_F(SystemdInstall, UninstallStopsDisablesAndRemovesTheUnitKeepingAgentAndData) {
  InstalledBefore();
  Put(data_dir_ / "state.json", "{}");
  auto r = Agent(download_, "uninstall");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed. The pairing stays in " + data_dir_.string() +
                       " until you delete that folder; unpair first to revoke it in Corvanta.\n");
  // Uninstall stops without checking is-active first, then disables and reloads.
  std::vector<std::string> want = {"stop --no-block " + kUnit, "disable " + kUnit, "daemon-reload"};
  EXPECT_EQ(Calls(), want);
  // The unit file is gone, while the installed agent and the data folder's files stay.
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(Slurp(installed_), "old agent");
  EXPECT_EQ(Slurp(data_dir_ / "state.json"), "{}");

  // Nothing left to remove.
  fs::remove(state_ / "calls");
  // With the unit gone, a second uninstall finds nothing installed and calls no systemctl command.
  r = Agent(download_, "uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the service is not installed\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SystemdInstall, UninstallReportsAFailedDisableAndKeepsTheUnit) {
  InstalledBefore();
  // A refused disable leaves the unit file in place and passes systemctl's text on in the error.
  Put(state_ / "fail-disable", "Access denied\n");
  auto r = Agent(download_, "uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "systemctl disable " + kUnit + ": Access denied\n");
  EXPECT_TRUE(fs::exists(unit_));
}

// The Debian package carries a unit file of its own; it is the one install
// writes for the package's places and the default settings.
TEST(PackagedUnit, IsTheOneInstallWritesForThePackagesPlaces) {
  // The entry's fields are the places the package uses, under /usr/lib and /var/lib, and the
  // page's port 47100.
  platform::ServiceEntry entry{"TallywickAgent", "Corvanta Agent",
                               "Sends this machine's tallywick to Corvanta. Setup page: http://localhost:47100. "
                               "Settings: /var/lib/tallywick-agent/config.json",
                               "/usr/lib/tallywick-agent/tallywick-agent", "/var/lib/tallywick-agent"};
  // Three restart delays of 10, 30 and 60 seconds, and a period of 86400 seconds, which is one
  // day.
  platform::RecoveryPolicy recovery{{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)},
                                    std::chrono::seconds(86400)};
  auto unit = platform::SystemdUnit(entry, &recovery);
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  // The packaged unit file must equal, byte for byte, what SystemdUnit writes for these inputs.
  EXPECT_EQ(Slurp(fs::path(TALLYWICK_SOURCE_DIR) / "packaging" / "deb" / "tallywick-agent.service"), *unit);
}

}  // namespace
}  // namespace tallywick
