/*
 * Tests time handling: RFC 3339 text in UTC both ways, millisecond truncation, local formatting,
 * days counted back in local time, and checking a day string. The LocalTime fixture sets TZ before
 * each of its tests and puts the old value back afterwards, so local results do not depend on the
 * machine running them.
 */
#include "core/timefmt.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tallywick {
namespace {

using namespace std::chrono;

// Seconds and nanoseconds are added before conversion, so At(-1, 500000000) is half a second
// before the epoch, not one and a half.
SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(TimeFormat, RFC3339InUTC) {
  struct Case {
    SystemTime t;
    std::string want;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1797242400), "2026-12-14T10:00:00Z"},
      {At(1797242400, 123000000), "2026-12-14T10:00:00.123Z"},
      {At(1797242400, 120000000), "2026-12-14T10:00:00.12Z"},
      {At(1797242400, 1), "2026-12-14T10:00:00.000000001Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
      {At(-1), "1969-12-31T23:59:59Z"},
      {At(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {At(-2208988800), "1900-01-01T00:00:00Z"},
      {At(4107542400), "2100-03-01T00:00:00Z"},  // 2100 is no leap year
  };
  // The cases show the fraction loses trailing zeros (.12, not .120), keeps up to nine digits, and
  // is left out for whole seconds.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

TEST(TimeFormat, ParseRoundTripsAndAppliesOffsets) {
  struct Case {
    std::string in;
    SystemTime want;
  } cases[] = {
      {"2026-12-14T10:00:00Z", At(1797242400)},
      {"2026-12-14T10:00:00.5Z", At(1797242400, 500000000)},
      {"2026-12-14T11:30:00+01:30", At(1797242400)},
      {"2026-12-14T05:00:00-05:00", At(1797242400)},
      {"2026-12-14t10:00:00z", At(1797242400)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Refused: a date alone, no zone, an empty fraction, text after the zone, hour 24, and days or
  // months that do not exist.
  for (const char* bad : {"", "2026-12-14", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-14T10:00:00", "2026-12-14T10:00:00.Z", "2026-12-14T10:00:00Zjunk",
                          "2026-12-14T24:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeFormat, TruncateToMillis) {
  EXPECT_EQ(TruncateToMillis(At(10, 123999999)), At(10, 123000000));
  // Truncation floors within the stored second even before the epoch: At(-1, 999500000) becomes
  // At(-1, 999000000).
  EXPECT_EQ(TruncateToMillis(At(-1, 999500000)), At(-1, 999000000));
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv can return null, so had_ records whether TZ existed and TearDown can remove it rather
    // than leave it set to empty.
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library read TZ again; without it the new zone may not take effect.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalTime, LayoutsOffsetsAndDays) {
  SystemTime t = At(1797242400);  // 11:00 in Berlin (winter)
  EXPECT_EQ(FormatLocal(t, "%Y/%m/%d %H:%M:%S"), "2026/12/14 11:00:00");
  EXPECT_EQ(FormatRFC3339Local(t), "2026-12-14T11:00:00+01:00");
  EXPECT_EQ(LocalDayBefore(t, 0), "2026-12-14");
  // Fourteen days back crosses into the previous month.
  EXPECT_EQ(LocalDayBefore(t, 14), "2026-11-30");
  // Across the spring clock change the date arithmetic still moves whole days.
  SystemTime spring = At(1774918800);  // 2026-03-31 03:00 in Berlin (summer time)
  EXPECT_EQ(LocalDayBefore(spring, 1), "2026-03-30");
  EXPECT_EQ(LocalDayBefore(spring, 2), "2026-03-29");
}

TEST(TimeFormat, ValidLocalDay) {
  for (const char* ok : {"2026-12-14", "2024-02-29"}) EXPECT_TRUE(ValidLocalDay(ok)) << ok;
  // Refused: no zero padding, a leap day in a year without one, day 32, slashes, and trailing
  // characters.
  for (const char* bad : {"notes", "2026-1-14", "2025-02-29", "2026-12-32", "2026/12/14", "20261214xx"}) {
    EXPECT_FALSE(ValidLocalDay(bad)) << bad;
  }
}

}  // namespace
}  // namespace tallywick
