#include "core/local_time.h"

#include <cstdint>
#include <mutex>

namespace tallywick {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

LocalTime ToLocalTime(std::time_t secs) {
  // std::localtime shares one buffer; this lock keeps our callers apart.
  static std::mutex mu;
  LocalTime t;
  {
    std::lock_guard lock(mu);
    if (const std::tm* tm = std::localtime(&secs)) t.fields = *tm;
  }
  // The offset is the wall clock read as if it were UTC, minus the moment.
  const std::tm& f = t.fields;
  const int64_t wall = DaysFromCivil(f.tm_year + 1900, static_cast<unsigned>(f.tm_mon + 1),
                                     static_cast<unsigned>(f.tm_mday)) *
                           86400 +
                       f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
  t.utc_offset_seconds = static_cast<long>(wall - static_cast<int64_t>(secs));
  return t;
}

}  // namespace tallywick
