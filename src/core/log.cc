#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "core/timefmt.h"

namespace tallywick {
namespace {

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
