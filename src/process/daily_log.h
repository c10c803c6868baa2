// One log file per local day in the log folder, "agent-YYYY-MM-DD.log",
// with old files pruned and every line echoed to the console when there is
// one. Writing never fails: without a file, lines still reach the console.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "platform/files.h"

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

  // Set once by the constructor and only read afterwards, so any thread may
  // read them without mu_.
  const std::string dir_;
  const int keepDays_;
  const ConsoleWriter console_;
  const Clock now_;

  // Guards day_, file_ and reported_, and keeps each line whole in the file
  // and on the console when tasks log at the same time. Taken last: nothing
  // else is locked while it is held.
  std::mutex mu_;
  std::string day_;
  std::unique_ptr<AppendOnlyFile> file_;  // the day's file; null until its first line
  bool reported_ = false;
};

// Removes "agent-DAY.log" files whose day is older than keep_days days
// before t (today counts as one). Anything else in the folder stays.
void pruneLogs(const std::string& dir, int keep_days, SystemTime t);

}  // namespace tallywick
