// A variant's value as a line of text for people and tools: numbers in their
// shortest form, text as it is, times in RFC 3339 (UTC), node ids in their
// text form, arrays in brackets.
#pragma once

#include <cstdint>
#include <string>

#include "protocols/opcua/encoding.h"

namespace tallywick::opcua {

std::string VariantText(const Variant& v);

// An OPC UA DateTime (100 ns ticks since 1601-01-01 UTC) as seconds since
// 1970 and the ticks past that second. Every value maps into 1601-01-01
// 00:00:00 to 9999-12-31 23:59:59 UTC: 0 (the usual "never set") and
// anything earlier gives the first moment, anything later the last, which is
// how OPC UA has a platform read the ends of its range.
struct UnixTime {
  int64_t seconds = 0;
  int32_t ticks = 0;  // 0 to 9,999,999
};
UnixTime DateTimeToUnix(int64_t ticks);

// The DateTime in the computer's local zone as "YYYY-MM-DD HH:MM:SS".
std::string DateTimeLocalText(int64_t ticks);
// The DateTime in RFC 3339, UTC, with as many fraction digits as it needs.
std::string DateTimeRFC3339(int64_t ticks);

}  // namespace tallywick::opcua
