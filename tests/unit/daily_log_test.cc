/*
 * Tests DailyLog, which sends each line to a console writer and to a per-day file named
 * agent-YYYY-MM-DD.log in a folder it creates on the first write, with owner-only modes. The
 * fixture injects a clock that returns now_ and a console writer that appends to console_. A test
 * therefore moves time by assigning now_ and inspects console output as a string. The cases cover
 * lazy opening, the switch at midnight, pruning old dated files, a single console-only notice when
 * the folder can't be made, and RollDaily ending on cancellation.
 */
#include "process/daily_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::LocalTime;

namespace fs = std::filesystem;
using namespace std::chrono;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DailyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name combines the process id and the test name, so tests and parallel runs never
    // share a folder. Any folder left from an earlier run is removed first.
    root_ = fs::temp_directory_path() /
            ("tallywick-log-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // dir_ is not created here, so tests can check that DailyLog makes it, and with which mode.
    dir_ = root_ / "logs";
  }
  void TearDown() override { fs::remove_all(root_); }

  void Touch(const std::string& name) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << "old\n";
  }

  fs::path root_, dir_;
  // This is one second before local midnight, so moving now_ to 00:00:01 on the 15th crosses into
  // the next day.
  SystemTime now_ = LocalTime(2026, 12, 14, 23, 59, 59);
  std::string console_;
  // Both lambdas capture this and touch fixture members, so every DailyLog using them must be
  // destroyed before the fixture. Each log is a local in a test body, which ensures that.
  Clock clock_ = [this] { return now_; };
  ConsoleWriter console_writer_ = [this](std::string_view s) { console_.append(s); };
};

TEST_F(DailyLogTest, OpensLazilyWithOwnerOnlyPermissions) {
  DailyLog log(dir_.string(), 7, console_writer_, clock_);
  EXPECT_FALSE(fs::exists(dir_)) << "no file before the first line";
  log.Write("first\n");
  fs::path file = dir_ / "agent-2026-12-14.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Slurp(file), "first\n");
  EXPECT_EQ(console_, "first\n") << "the console gets every line";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DailyLogTest, MidnightSwitchesFiles) {
  DailyLog log(dir_.string(), 7, nullptr, clock_);
  log.Write("before midnight\n");
  now_ = LocalTime(2026, 12, 15, 0, 0, 1);
  log.Write("after midnight\n");
  EXPECT_EQ(Slurp(dir_ / "agent-2026-12-14.log"), "before midnight\n");
  EXPECT_EQ(Slurp(dir_ / "agent-2026-12-15.log"), "after midnight\n");
}

// With 7 days kept and today the 14th, files dated the 8th onward stay, while the 7th and the 1st
// go. Names that aren't agent-<valid date>.log are kept, such as a month of 13, another prefix or
// an extra suffix. A folder with a matching name is also kept. Pruning happens at construction,
// before any write.
TEST_F(DailyLogTest, PruningKeepsTodayAndTheDaysBeforeOnly) {
  for (const char* name : {"agent-2026-12-01.log", "agent-2026-12-07.log", "agent-2026-12-08.log",
                           "agent-2026-12-13.log", "agent-notes.log", "agent-2026-13-01.log",
                           "other-2026-12-01.log", "agent-2026-12-01.log.bak"}) {
    Touch(name);
  }
  fs::create_directories(dir_ / "agent-2026-11-01.log");  // a folder is never removed
  DailyLog log(dir_.string(), 7, nullptr, clock_);
  EXPECT_FALSE(fs::exists(dir_ / "agent-2026-12-01.log"));
  EXPECT_FALSE(fs::exists(dir_ / "agent-2026-12-07.log"));
  for (const char* kept : {"agent-2026-12-08.log", "agent-2026-12-13.log", "agent-notes.log",
                           "agent-2026-13-01.log", "other-2026-12-01.log", "agent-2026-12-01.log.bak",
                           "agent-2026-11-01.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  }
}

// With one day kept, Tick after the date change removes yesterday's file even before anything is
// written on the new day.
TEST_F(DailyLogTest, KeepOneDayLeavesOnlyTodayAfterTheSwitch) {
  DailyLog log(dir_.string(), 1, nullptr, clock_);
  log.Write("a\n");
  now_ = LocalTime(2026, 12, 15, 0, 0, 1);
  log.Tick();
  EXPECT_FALSE(fs::exists(dir_ / "agent-2026-12-14.log"));
  log.Write("b\n");
  EXPECT_TRUE(fs::exists(dir_ / "agent-2026-12-15.log"));
}

// A plain file sits where the folder should be, so creating the folder fails. The first write puts
// one notice line on the console, and every line after that still reaches the console.
TEST_F(DailyLogTest, UnwritableFolderFallsBackToTheConsoleOnce) {
  fs::create_directories(root_);
  std::ofstream(dir_) << "a file where the folder should be";
  DailyLog log(dir_.string(), 7, console_writer_, clock_);
  log.Write("one\n");
  log.Write("two\n");
  const std::string prefix = "logging to the console only, the log file can't be written: ";
  ASSERT_EQ(console_.rfind(prefix, 0), 0u) << console_;
  size_t end = console_.find('\n');
  EXPECT_EQ(console_.substr(end + 1), "one\ntwo\n");
  EXPECT_EQ(console_.find(prefix, 1), std::string::npos) << "reported once";
}

// The stop signal is cancelled right after the roll starts. The 30-second wait only bounds a hang
// and does not set a timing requirement.
TEST_F(DailyLogTest, RollDailyEndsWithTheStopSignal) {
  DailyLog log(dir_.string(), 7, nullptr, clock_);
  Context stop = Context::Background().WithCancel();
  auto roller = std::async(std::launch::async, [&] { log.RollDaily(stop); });
  stop.Cancel();
  EXPECT_EQ(roller.wait_for(seconds(30)), std::future_status::ready) << "the roll ignored the stop signal";
}

}  // namespace
}  // namespace tallywick
