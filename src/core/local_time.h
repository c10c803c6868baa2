// The computer's wall clock and time zone, through the standard library
// alone, so that time texts need nothing from the platform layer.
#pragma once

#include <ctime>

namespace tallywick {

// A moment on the computer's wall clock.
struct LocalTime {
  std::tm fields{};             // calendar fields, as strftime takes them
  long utc_offset_seconds = 0;  // the zone's offset at that moment, east of UTC positive
};

LocalTime ToLocalTime(std::time_t secs);

}  // namespace tallywick
