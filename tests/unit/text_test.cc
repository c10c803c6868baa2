#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tallywick {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fPress 4\n", "Press 4"},
      {"\xc2\xa0Oven\xe3\x80\x80", "Oven"},  // no-break and ideographic space
      {"\xe2\x80\x82x\xe2\x80\xa9", "x"},    // en space, paragraph separator
      {"a  b", "a  b"},                      // inner space stays
      {"\xc2\xa0", ""},
      {"x\xa0", "x\xa0"},  // a lone byte is not a space
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},                             // zero-width space is not white space
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},  // other characters stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tallywick
