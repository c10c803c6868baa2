// A variant's value as a line of text for people and tools: numbers in their
// shortest form, text as it is, times in RFC 3339 (UTC), node ids in their
// text form, arrays in brackets.
#pragma once

#include <chrono>
#include <string>

#include "protocols/opcua/encoding.h"

namespace tallywick::opcua {

std::string VariantText(const Variant& v);

// An OPC UA DateTime (100 ns ticks since 1601) as a system time.
std::chrono::system_clock::time_point DateTimeToTime(int64_t ticks);

}  // namespace tallywick::opcua
