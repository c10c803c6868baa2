/*
 * Checks the printf-style formatter with its Go-like verbs and width and precision flags, the
 * quoting of strings, and two ways of turning a double into text. Each test builds a table of
 * produced and expected text and compares the rows one by one, so a new case is just a new row.
 * Errorf is tested on its own because %w must also keep the wrapped error reachable through Is and
 * cause().
 */
#include "core/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tallywick {
namespace {

TEST(Format, Verbs) {
  // Each row stores text already formatted next to the text it must equal. The uint64 row shows
  // that the largest unsigned value prints whole rather than as a negative number. The last row
  // shows that a verb without an argument is written as %!d(MISSING) instead of failing.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %d", "a", 42), "a and 42"},
      {Sprintf("%t/%t", true, false), "true/false"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%02d:%02d", 7, 5), "07:05"},
      {Sprintf("[%-4s][%4s]", "ab", "cd"), "[ab  ][  cd]"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
  Error root = Error::New("connection refused");
  // %w prints the cause's text the way %v does, but also records the cause so that Is and cause()
  // can reach root.
  Error e = Errorf("reading %s: %w", "PLC 1", root);
  EXPECT_EQ(e.text(), "reading PLC 1: connection refused");
  EXPECT_TRUE(e.Is(root));
  EXPECT_EQ(e.cause().text(), "connection refused");

  // Built with %v so that the text matches e exactly and only the kept cause differs.
  Error plain = Errorf("reading %s: %v", "PLC 1", root);
  EXPECT_EQ(plain.text(), e.text());
  EXPECT_FALSE(plain.Is(root)) << "%v must not keep the cause";

  // %w after other verbs, including a literal %%, picks the right argument.
  Error later = Errorf("%d%% of %s: %w", 50, "x", root);
  EXPECT_TRUE(later.Is(root));
}

TEST(Format, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},          // printable UTF-8 stays
      {"\xff", "\"\\xff\""},                       // invalid byte
      {"\xc2\x85", "\"\\u0085\""},                 // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                 // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},             // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // emoji stays
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// NumberText never uses an exponent: 1e21 is written with all its zeros and 1.5e-7 as a plain
// decimal. 0.1 + 0.2 keeps the seventeen significant digits needed to give back the same double.
TEST(Format, NumberTextIsShortestWithoutExponent) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567, "1234567"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.in), c.want) << c.in;
  // NaN gets no sign, while positive infinity is written with one, as +Inf.
  EXPECT_EQ(NumberText(std::nan("")), "NaN");
}

// The exponent form starts once the decimal exponent reaches 6 or drops below -4. So 100000 stays
// plain but 1e6 becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. The exponent
// always has at least two digits.
TEST(Format, GoGSwitchesToExponentAtSixDigits) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},        {1, "1"},          {100000, "100000"},   {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {2.5, "2.5"},
      {-1e21, "-1e+21"}, {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoG(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tallywick
