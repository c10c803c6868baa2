// The process logger keeps every message on one line of its own.
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/log_capture.h"

namespace tallywick {
namespace {

TEST(LogLine, OutsideTextCannotStartALineOrCarryControls) {
  struct Case {
    std::string message, written;
  } cases[] = {
      {"connection \"Press\" saved", "connection \"Press\" saved"},
      {"name a\n02:02:00 FAKE LINE forged", "name a\\n02:02:00 FAKE LINE forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("a\0b\x07" "c\x1b[31m\x7f", 11), "a\\x00b\\x07c\\x1b[31m\\x7f"},
      {"next line\xc2\x85here", "next line\\u0085here"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      {"Pr\xc3\xa4gung \xe2\x82\xac 5", "Pr\xc3\xa4gung \xe2\x82\xac 5"},  // letters and signs stay
      {"cut \xc2", "cut \xc2"},  // a lone lead byte at the end is no control
  };
  for (const Case& c : cases) {
    testsupport::LogCapture capture;
    LogLine(c.message);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    ASSERT_GE(line.size(), 21u);
    EXPECT_EQ(line.substr(20), c.written + "\n") << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

}  // namespace
}  // namespace tallywick
