// Wall-clock times: RFC 3339 on the wire and in files, local layouts for the
// log and the pages.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

using SystemTime = std::chrono::system_clock::time_point;
// A replaceable clock; production code uses SystemNow.
using Clock = std::function<SystemTime()>;
SystemTime SystemNow();

// RFC 3339 in UTC with "Z" and as many fraction digits as needed (up to
// nanoseconds), like "2026-12-14T10:00:00.123Z".
std::string FormatRFC3339(SystemTime t);
// The same in the computer's local zone, with its offset ("+01:00").
std::string FormatRFC3339Local(SystemTime t);
// Parses RFC 3339 with any fraction and a "Z" or "+hh:mm" offset.
Result<SystemTime> ParseRFC3339(std::string_view s);

SystemTime TruncateToMillis(SystemTime t);

// Local time through strftime, e.g. "%Y/%m/%d %H:%M:%S".
std::string FormatLocal(SystemTime t, const char* layout);
// Parses a local "YYYY-MM-DD" day; false when it is not a valid date.
bool ValidLocalDay(std::string_view day);
// The local day `days` days before t's local day, as "YYYY-MM-DD".
std::string LocalDayBefore(SystemTime t, int days);

}  // namespace tallywick
