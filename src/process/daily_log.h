// One log file per local day in the log folder, "agent-YYYY-MM-DD.log",
// with old files pruned and every line echoed to the console when there is
// one. Writing never fails: without a file, lines still reach the console.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log.h"
#include "core/timefmt.h"

namespace tallywick {

using ConsoleWriter = std::function<void(std::string_view)>;

class DailyLog : public LogOutput {
 public:
  // Switches to the current day at once (which prunes old files) but opens
  // no file until the first line.
  DailyLog(std::string dir, int keep_days, ConsoleWriter console, Clock now = SystemNow);
  ~DailyLog() override;

  void Write(std::string_view line) override;
  // Switches to a new file when the day has changed.
  void Tick();
  // Calls Tick every 5 minutes until `stop` ends.
  void RollDaily(const Context& stop);
  Error Close();

 private:
  void rollLocked(SystemTime t);
  void reportLocked(const Error& err);

  const std::string dir_;
  const int keepDays_;
  const ConsoleWriter console_;
  const Clock now_;

  std::mutex mu_;
  std::string day_;
  int fd_ = -1;
  bool reported_ = false;
};

// Removes "agent-DAY.log" files whose day is older than keep_days days
// before t (today counts as one). Anything else in the folder stays.
void pruneLogs(const std::string& dir, int keep_days, SystemTime t);

}  // namespace tallywick
