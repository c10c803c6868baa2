// "counters.json": the counting state of every meter, by meter ID, so that
// roll-overs and a total counted from the rate survive restarts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "meters/evaluate_meter.h"

namespace tallywick {

inline constexpr char kCountersFile[] = "counters.json";

using MeterCounters = std::map<std::string, MeterCounter>;  // by meter ID

// Decodes the whole file or nothing: a damaged file never gives part of
// its states, as a stale wrap count would be worse than a fresh start.
Result<MeterCounters> parseCounters(std::string_view text);
// The file's bytes: meter IDs in sorted order, indented by two spaces.
Result<std::string> encodeCounters(const MeterCounters& counters);

// The counters of the data folder. A missing file is an empty map; a file
// that can't be read or decoded is logged and counting starts again.
MeterCounters loadCounters(const std::string& dir);
// Rewrites the file whole, owner-only, through a temporary file and a rename.
Error saveCounters(const std::string& dir, const MeterCounters& counters);

}  // namespace tallywick
