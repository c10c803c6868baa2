/*
 * Tests the UTF-8 decoder and the code built on it. DecodeUtf8 accepts only well-formed sequences,
 * returning their length and code point, and returns 0 otherwise; CountCodePoints and
 * NextCodePoint step over each bad byte alone; TrimSpace, Quote and JSON encoding are checked to
 * treat malformed sequences as bytes, never as the character they seem to encode.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "core/format.h"
#include "core/json.h"
#include "core/text.h"

namespace tallywick {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    // code is only checked when len is not 0.
    size_t len;  // 0: not well-formed
    char32_t code = 0;
  } cases[] = {
      {"ascii", "A", 1, U'A'},
      {"nul", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xC3\xA4", 2, U'\u00E4'},
      {"lowest two-byte", "\xC2\x80", 2, 0x80},
      {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
      {"lowest three-byte", "\xE0\xA0\x80", 3, 0x800},
      {"last before surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"stray continuation", "\x80", 0},
      {"overlong slash C0", "\xC0\xAF", 0},
      {"overlong C1", "\xC1\xBF", 0},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"overlong four-byte", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"FF", "\xFF", 0},
      {"cut two-byte", "\xC3", 0},
      {"cut three-byte", "\xE2\x82", 0},
      {"cut four-byte", "\xF0\x9F\x98", 0},
      {"lead then ascii",
       "\xC3"
       "A",
       0},
  };
  for (const auto& c : cases) {
    // A sentinel no case can decode to, so a refused sequence is caught if it still writes the
    // output.
    char32_t got = 0xFFFFFFFF;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &got), c.len) << c.name;
    if (c.len != 0) {
      EXPECT_EQ(got, c.code) << c.name;
    } else {
      EXPECT_EQ(got, char32_t{0xFFFFFFFF}) << c.name << ": the code point was touched";
    }
  }
  // An offset equal to the length returns 0, and a null output pointer is accepted there.
  EXPECT_EQ(DecodeUtf8("abc", 3, nullptr), 0u) << "past the end";
}

TEST(Utf8, CountsEachInvalidByteAsOne) {
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"Gear", 4},
      {"Ger\xC3\xA4t", 5},
      {"\xF0\x9F\x98\x80!", 2},
      {"\x80\x80\x80", 3},
      {"\xE2\x82", 2},  // a cut sequence: two invalid bytes
      {"\xC0\xAF"
       "a",
       3},                  // an overlong form: two invalid bytes
      {"\xED\xA0\x80", 3},  // a surrogate: three
  };
  // Quote prints the invalid bytes readably in failure messages.
  for (const auto& c : cases) EXPECT_EQ(CountCodePoints(c.text), c.count) << Quote(c.text);
  EXPECT_EQ(NextCodePoint("\xE2\x82\xAC"
                          "x",
                          0),
            3u);
  // A cut sequence moves on by one byte, not by the two bytes it holds.
  EXPECT_EQ(NextCodePoint("\xE2\x82"
                          "x",
                          0),
            1u);
}

// Every user of the decoder treats a malformed sequence the same way: as
// bytes, never as the character it seems to spell.
TEST(Utf8, MalformedTextIsNeverReadAsACharacter) {
  const std::string overlong_space = "\xC0\xA0";  // would spell U+0020
  // A malformed sequence is not trimmed even where its decoded value would be a space.
  EXPECT_EQ(TrimSpace(overlong_space + "x" + overlong_space), overlong_space + "x" + overlong_space);
  EXPECT_EQ(Quote(overlong_space), "\"\\xc0\\xa0\"");
  auto json = EncodeJson(Json(overlong_space));
  ASSERT_TRUE(json.ok());
  // JSON gets one replacement character escape for each invalid byte: two bytes give two.
  EXPECT_EQ(*json, "\"\\ufffd\\ufffd\"");
  const std::string surrogate = "\xED\xA0\x80";
  EXPECT_EQ(Quote(surrogate), "\"\\xed\\xa0\\x80\"");
}

}  // namespace
}  // namespace tallywick
