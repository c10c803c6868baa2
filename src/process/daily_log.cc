/*
 * Writes log lines to one file per local day and echoes each to the console writer. A mutex
 * serializes every line; the constructor, Write and Tick each check the day first, dropping the
 * old file and pruning old logs when it changed, and the new file opens on the next Write. A file
 * that can't be opened is reported to the console once, and lines still reach the console.
 */
#include "process/daily_log.h"

#include "core/format.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

constexpr char kPrefix[] = "agent-";
constexpr char kSuffix[] = ".log";

std::string DayOf(SystemTime t) { return FormatLocal(t, "%Y-%m-%d"); }

}  // namespace

DailyLog::DailyLog(std::string dir, int keep_days, ConsoleWriter console, Clock now)
    : dir_(std::move(dir)), keepDays_(keep_days), console_(std::move(console)), now_(std::move(now)) {
  std::lock_guard lock(mu_);
  rollLocked(now_());
}

DailyLog::~DailyLog() { Close(); }

void DailyLog::rollLocked(SystemTime t) {
  std::string day = DayOf(t);
  // A new day only drops the file; the next Write opens the new day's file.
  if (day == day_) return;
  file_.reset();
  day_ = day;
  // Pruning runs once per day switch, the constructor's first switch included.
  pruneLogs(dir_, keepDays_, t);
}

void DailyLog::reportLocked(const Error& err) {
  // Reported at most once, and never without a console.
  if (!console_ || reported_) return;
  console_(Sprintf("logging to the console only, the log file can't be written: %v\n", err));
  reported_ = true;
}

void DailyLog::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  rollLocked(now_());
  if (!file_) {
    // Making the folder and opening the file are retried on every Write while no file is open.
    Error err = platform::MakeDirs(dir_);
    if (!err) {
      auto opened = AppendOnlyFile::Open(platform::JoinPath(dir_, kPrefix + day_ + kSuffix));
      if (opened.ok()) {
        file_ = std::move(*opened);
      } else {
        err = opened.error();
      }
    }
    if (err) reportLocked(err);
  }
  // A write error is ignored: the console still has the line.
  if (file_) file_->Write(line);
  if (console_) console_(line);
}

void DailyLog::Tick() {
  std::lock_guard lock(mu_);
  rollLocked(now_());
}

void DailyLog::RollDaily(const Context& stop) {
  while (stop.SleepFor(std::chrono::minutes(5))) Tick();
}

Error DailyLog::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  Error err = file_->Close();
  file_.reset();
  if (err) return Errorf("close log: %w", err);
  return {};
}

void pruneLogs(const std::string& dir, int keep_days, SystemTime t) {
  // A keep_days below 1 turns pruning off.
  if (keep_days < 1) return;
  auto entries = ListDir(dir);
  if (!entries.ok()) return;
  // Today counts as one day: with keep_days 3 on day 10 the cutoff is day 8, so days 8 to 10 stay
  // and day 7 and earlier go.
  std::string cutoff = LocalDayBefore(t, keep_days - 1);
  const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  for (const DirEntry& e : *entries) {
    const std::string& name = e.name;
    if (e.is_dir || name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
      continue;
    }
    std::string day = name.substr(prefix, name.size() - prefix - suffix);
    // YYYY-MM-DD strings sort in date order, so a string compare finds older days; names that
    // aren't valid days stay.
    if (!ValidLocalDay(day) || day >= cutoff) continue;
    RemoveFile(platform::JoinPath(dir, name));  // a failure is ignored
  }
}

}  // namespace tallywick
