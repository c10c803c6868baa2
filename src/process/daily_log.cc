#include "process/daily_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if (day == day_) return;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  day_ = day;
  pruneLogs(dir_, keepDays_, t);
}

void DailyLog::reportLocked(const Error& err) {
  if (!console_ || reported_) return;
  console_(Sprintf("logging to the console only, the log file can't be written: %v\n", err));
  reported_ = true;
}

void DailyLog::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  rollLocked(now_());
  if (fd_ < 0) {
    Error err = platform::MakeDirs(dir_);
    if (!err) {
      std::string path = platform::JoinPath(dir_, kPrefix + day_ + kSuffix);
      fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) err = Errorf("open %s: %s", path, std::strerror(errno));
    }
    if (err) reportLocked(err);
  }
  if (fd_ >= 0) {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // write errors are ignored: the console still has the line
      off += static_cast<size_t>(n);
    }
  }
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
  if (fd_ < 0) return {};
  int rc = close(fd_);
  fd_ = -1;
  if (rc != 0) return Errorf("close log: %s", std::strerror(errno));
  return {};
}

void pruneLogs(const std::string& dir, int keep_days, SystemTime t) {
  if (keep_days < 1) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::string cutoff = LocalDayBefore(t, keep_days - 1);
  const size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
      continue;
    }
    std::string day = name.substr(prefix, name.size() - prefix - suffix);
    if (!ValidLocalDay(day) || day >= cutoff) continue;
    std::string path = platform::JoinPath(dir, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace tallywick
