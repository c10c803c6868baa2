#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "core/timefmt.h"

namespace tallywick {
namespace {

// Guards `output`. Lines are written under the shared lock so that many
// tasks log at once (the output keeps each line whole with its own lock);
// SetLogOutput takes it exclusively, so an output is never replaced, and
// never freed by its owner, while a line is being written to it.
std::shared_mutex output_mu;
LogOutput* output = nullptr;

}  // namespace

void SetLogOutput(LogOutput* out) {
  std::unique_lock lock(output_mu);
  output = out;
}

void LogLine(std::string_view message) {
  std::string line = FormatLocal(SystemNow(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  line += '\n';
  std::shared_lock lock(output_mu);
  if (output) {
    output->Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace tallywick
