// OPC UA DateTime values over the encoding's whole range, as the round and
// the value texts show them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "protocols/opcua/value_text.h"

namespace tallywick::opcua {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(OpcuaDateTime, CoversSixteenOhOneToNineNineNineNine) {
  struct Case {
    int64_t ticks;
    int64_t unixSeconds;
    const char* rfc3339;
  } cases[] = {
      // 0 is "never set": the first moment, not a date a clamp made up.
      {0, -11644473600, "1601-01-01T00:00:00Z"},
      {-5, -11644473600, "1601-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), -11644473600, "1601-01-01T00:00:00Z"},
      {1, -11644473600, "1601-01-01T00:00:00.0000001Z"},
      {15606018450000000, -10083871755, "1650-06-15T12:30:45Z"},
      {116444736000000000, 0, "1970-01-01T00:00:00Z"},
      {134418888001230000, 1797415200, "2026-12-16T10:00:00.123Z"},
      {220582656000000000, 10413792000, "2300-01-01T00:00:00Z"},
      {2650467743990000000, 253402300799, "9999-12-31T23:59:59Z"},
      // Past the last second (and Int64's maximum, OPC UA's "latest"): the last second.
      {2650467743999999999, 253402300799, "9999-12-31T23:59:59Z"},
      {kMax, 253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTimeToUnix(c.ticks).seconds, c.unixSeconds) << c.ticks;
    EXPECT_EQ(DateTimeRFC3339(c.ticks), c.rfc3339) << c.ticks;
    Variant v{kDateTime, false, {c.ticks}, {}};
    EXPECT_EQ(VariantText(v), c.rfc3339) << c.ticks;
  }
}

class OpcuaLocalDateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    saved_ = tz ? tz : "";
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(OpcuaLocalDateTime, ShowsTheLocalWallClock) {
  struct Case {
    const char* zone;  // POSIX zone strings, so no time zone files are needed
    int64_t ticks;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "1601-01-01 00:00:00"},
      {"UTC0", 15606018450000000, "1650-06-15 12:30:45"},
      {"UTC0", 134418888001230000, "2026-12-16 10:00:00"},
      {"UTC0", kMax, "9999-12-31 23:59:59"},
      {"EST5", 116444736000000000, "1969-12-31 19:00:00"},
      {"CET-1", 220582656000000000, "2300-01-01 01:00:00"},
  };
  for (const Case& c : cases) {
    Zone(c.zone);
    EXPECT_EQ(DateTimeLocalText(c.ticks), c.text) << c.zone << " " << c.ticks;
  }
}

}  // namespace
}  // namespace tallywick::opcua
