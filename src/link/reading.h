// The readings the agent sends: one machine reading or one meter reading,
// and their JSON as the service and the queue files know it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace tallywick {

// One machine reading. Absent and zero counts are left out of the JSON.
struct Reading {
  SystemTime At;
  std::string Status;
  std::optional<int64_t> CycleCount;
  std::optional<int64_t> BadCount;
  std::string PartNumber;
  std::map<std::string, double> Custom;  // metric name -> value

  bool operator==(const Reading&) const = default;
};

// One meter reading: the running total and, when the meter has one, the rate.
struct MeterReading {
  SystemTime At;
  double Total = 0;
  std::optional<double> Rate;

  bool operator==(const MeterReading&) const = default;
};

inline SystemTime stamp(const Reading& r) { return r.At; }
inline SystemTime stamp(const MeterReading& r) { return r.At; }

// {"at", "status", "cycleCount", "badCount", "partNumber", "custom"}, every
// key but "at" left out when empty.
Json ReadingJson(const Reading& r);
// {"at", "total", "rate"}, "rate" only when there is one.
Json MeterReadingJson(const MeterReading& r);

// Decoding keeps unknown keys out and refuses a value of the wrong kind.
// Absent or null keys leave the zero value (a zero "at" included).
Result<Reading> DecodeReading(const Json& j);
Result<MeterReading> DecodeMeterReading(const Json& j);

}  // namespace tallywick
