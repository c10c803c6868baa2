// The one process-wide logger. Each line is the local date and time
// ("2026/12/14 10:00:00"), a space, the message and a line end. There are
// no levels. Until an output is set, lines go to standard error.
#pragma once

#include <string>
#include <string_view>

#include "core/format.h"

namespace tallywick {

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // Writes one whole line; never fails.
  virtual void Write(std::string_view line) = 0;
};

// Makes `out` the destination of every log line (nullptr: standard error).
// The caller keeps `out` alive until it sets another output.
void SetLogOutput(LogOutput* out);

void LogLine(std::string_view message);

template <class... A>
void Logf(std::string_view format, A&&... args) {
  LogLine(Sprintf(format, std::forward<A>(args)...));
}

}  // namespace tallywick
