// Texts of the ping log and the health report.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

// Trims white space and cuts the text to `count` characters (code points),
// ending a cut text with "…".
std::string shorten(std::string_view text, size_t count);

// One line for a ping: ping machine="Press 4" result=ok ms=120 request=...
std::string pingLogLine(const std::string& machine, std::chrono::nanoseconds took,
                        const std::string& request_id, const Error& err);

}  // namespace tallywick
