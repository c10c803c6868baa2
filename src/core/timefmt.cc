/*
 * Formats and parses wall-clock times, with no system call for UTC. UtcFields converts second
 * counts to calendar fields by arithmetic, and Format passes those, or ToLocalTime's fields, to
 * strftime, adding a trimmed fraction and a zone suffix. ParseRFC3339 checks a fixed layout byte
 * by byte, validates ranges with DaysInMonth, and turns the date into seconds with DaysFromCivil
 * before subtracting the offset. The local-day helpers also work on day counts rather than by
 * adding seconds.
 */
#include "core/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/format.h"
#include "core/local_time.h"

namespace tallywick {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, as the table is indexed with m-1.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The UTC calendar fields of a count of seconds since 1970 (the inverse of
// DaysFromCivil, same author), so no system call is needed for UTC.
std::tm UtcFields(int64_t secs) {
  // Floor division: -1 second gives days=-1 and rem=86399, that is 1969-12-31 23:59:59.
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Adding 719468 counts days from 0000-03-01, so each 146097-day era of 400 years ends with
  // February and the leap day falls last.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // In this March-based count, January and February belong to the next civil year, hence the +1
  // when m <= 2.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem / 60 % 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  // days%7 may be as low as -6, so +11 keeps the sum non-negative: days=0 gives 4 (Thursday) and
  // days=-1 gives 3.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  return tm;
}

std::string Format(SystemTime t, bool local) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // This floors toward the earlier second so the fraction is never negative, as in UtcFields.
  if (frac < 0) {
    frac += 1000000000;
    secs--;
  }
  std::tm tm{};
  long off = 0;
  if (local) {
    LocalTime lt = ToLocalTime(static_cast<time_t>(secs));
    tm = lt.fields;
    off = lt.utc_offset_seconds;
  } else {
    tm = UtcFields(secs);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // A zero offset prints "Z", for local times as well.
  if (off == 0) return out + "Z";
  char z[48];
  long a = off < 0 ? -off : off;
  // Hours and minutes come from the absolute offset, so -19800 s prints "-05:30".
  std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + z;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

SystemTime SystemNow() { return std::chrono::system_clock::now(); }

std::string FormatRFC3339(SystemTime t) { return Format(t, false); }
std::string FormatRFC3339Local(SystemTime t) { return Format(t, true); }

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q: not an RFC 3339 time", std::string(s)); };
  int y, mo, d, h, mi, se;
  // Digits first proves there are at least four bytes. The size test then guarantees the 20 bytes
  // of the shortest form "YYYY-MM-DDTHH:MM:SSZ" before any separator is indexed.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // A seconds value of 60 (a leap second) is rejected.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // With a scale of 1e8, the first digit is tenths of a second in nanoseconds. After nine digits
    // the scale reaches 0, so further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    // A dot with no digit after it makes the text invalid.
    if (pos == start) return bad();
  }
  int64_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The pos + 3 >= size test ensures s[pos+3] exists before the ':' and the minutes are read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Example: "2026-01-01T01:00:00+01:00" gives off=3600, so secs lands on midnight UTC.
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - off;
  // Nanosecond time points reach only the years 1678 to 2262; outside that
  // the conversion below would overflow.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) {
    return Errorf("parsing time %q: year out of range", std::string(s));
  }
  return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(frac)));
}

SystemTime TruncateToMillis(SystemTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t ms = ns / 1000000;
  // Floor division for times before 1970: -1 ns gives ms = -1, not 0.
  if (ns < 0 && ns % 1000000 != 0) ms--;
  return SystemTime(duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

std::string FormatLocal(SystemTime t, const char* layout) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; step back to the containing second.
  if (std::chrono::system_clock::from_time_t(tt) > t) tt--;
  std::tm tm = ToLocalTime(tt).fields;
  char buf[128];
  // strftime gives 0 when the text does not fit in 128 bytes, and the result is then an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

bool ValidLocalDay(std::string_view day) {
  int y, m, d;
  // The exact length of 10 rules out signs, spaces and extra digits before the fields are read.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  if (!Digits(day, 0, 4, y) || !Digits(day, 5, 2, m) || !Digits(day, 8, 2, d)) return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

std::string LocalDayBefore(SystemTime t, int days) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm = ToLocalTime(tt).fields;
  // Calendar arithmetic on the date alone, so daylight-saving shifts can't
  // move the result by a day.
  int64_t n = DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                            static_cast<unsigned>(tm.tm_mday)) - days;
  // Day count times 86400 read back as UTC fields gives the date with no zone involved. For
  // example, local day 2026-03-01 with days=1 yields "2026-02-28".
  std::tm out = UtcFields(n * 86400);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

}  // namespace tallywick
