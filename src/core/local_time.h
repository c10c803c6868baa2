// The computer's wall clock and time zone, through the standard library
// alone, so that time texts need nothing from the platform layer.
#pragma once

#include <cstdint>
#include <ctime>

namespace tallywick {

// A moment on the computer's wall clock.
struct LocalTime {
  std::tm fields{};             // calendar fields, as strftime takes them
  long utc_offset_seconds = 0;  // the zone's offset at that moment, east of UTC positive
};

LocalTime ToLocalTime(std::time_t secs);

// Days since 1970-01-01 of a civil date (proleptic Gregorian; H. Hinnant's
// algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace tallywick
