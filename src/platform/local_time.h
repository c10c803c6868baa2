// The computer's time zone. Only the standard library is used here, so the
// core's time texts can rely on it without reaching into the rest of the
// platform layer.
#pragma once

#include <ctime>

namespace tallywick::platform {

// A moment on the computer's wall clock.
struct LocalTime {
  std::tm fields{};             // calendar fields, as strftime takes them
  long utc_offset_seconds = 0;  // the zone's offset at that moment, east of UTC positive
};

LocalTime ToLocalTime(std::time_t secs);

}  // namespace tallywick::platform
