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

// Appends `message` so that it stays on one line and carries no control
// characters, whatever it holds: names typed on the page, device strings and
// server answers all end up in messages, and a line end among them would
// forge a log line. C0 and C1 controls, DEL and the Unicode line and
// paragraph separators are written as escapes; everything else as is.
void AppendOneLine(std::string& line, std::string_view message) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < message.size(); i++) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x20 || b == 0x7F) {
      switch (b) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default:
          line += "\\x";
          line += kHex[b >> 4];
          line += kHex[b & 0xF];
      }
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8; U+2028 and U+2029 are E2 80 A8/A9.
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      line += "\\u00";
      line += kHex[next >> 4];
      line += kHex[next & 0xF];
      i++;
      continue;
    }
    if (b == 0xE2 && next == 0x80 && i + 2 < message.size() &&
        (static_cast<unsigned char>(message[i + 2]) == 0xA8 || static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
      line += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    line += static_cast<char>(b);
  }
}

}  // namespace

void SetLogOutput(LogOutput* out) {
  std::unique_lock lock(output_mu);
  output = out;
}

void LogLine(std::string_view message) {
  std::string line = FormatLocal(SystemNow(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  AppendOneLine(line, message);
  line += '\n';
  std::shared_lock lock(output_mu);
  if (output) {
    output->Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace tallywick
