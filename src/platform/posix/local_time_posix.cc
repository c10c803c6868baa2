/*
 * Fills LocalTime through the thread-safe localtime_r and takes the offset from its tm_gmtoff
 * field.
 */
#include "platform/local_time.h"

namespace tallywick::platform {

LocalTime ToLocalTime(std::time_t secs) {
  LocalTime t;
  localtime_r(&secs, &t.fields);
  t.utc_offset_seconds = t.fields.tm_gmtoff;
  return t;
}

}  // namespace tallywick::platform
