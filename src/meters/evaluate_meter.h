// Turns one look at a meter's connection, with the meter's counting state,
// into the reading to send. The state carries the roll-overs of a total
// that wraps, or the total the agent counts from the rate when the device
// has none; it is kept by the caller between evaluations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"  // tidy
#include "core/timefmt.h"
#include "link/reading.h"
#include "sources/model.h"
#include "sources/value.h"

namespace tallywick {

// The counting state of one meter.
struct MeterCounter {
  std::string Key;  // counterKey of the mapping the state belongs to
  double Raw = 0;   // the last raw total read, before wraps and scale
  bool Seen = false;  // Raw holds a reading
  int64_t Wraps = 0;  // roll-overs of the total counted so far
  double Counted = 0;  // the total counted from the rate, in the meter's unit
  double Rate = 0;     // the last rate used for counting, after scaling
  SystemTime At{};     // the reading time Rate belongs to; zero before the first

  friend bool operator==(const MeterCounter&, const MeterCounter&) = default;
};

struct MeterEvaluation {
  // The reading to send (At left for the caller); absent when there is none.
  std::optional<MeterReading> Reading;
  // The total after wraps and scale, or counted; else the value that could
  // not be used.
  Value Total;
  // The rate after scaling, when the mapping has a rate.
  std::optional<Value> Rate;
  int64_t Wraps = 0;  // counted roll-overs, when the total wraps
  bool FromRate = false;
  std::vector<std::string> Problems;
};

// Evaluates `mapping` against the values `valueOf` gives. `rateHours` is the
// meter's factor from the service that turns rate × hours into the total's
// unit (0 while unknown); `at` is when the values were read. Never fails:
// whatever can't be used leaves a problem and, for the total, no reading.
// `counter` is updated in place.
MeterEvaluation evaluateMeter(const MeterMapping& mapping, const ValueOf& valueOf, MeterCounter& counter,
                              double rateHours, SystemTime at);

// "Total 1234.5 kWh · now 2 kW"; empty without a reading.
std::string readingText(const std::optional<MeterReading>& reading, const std::string& unit,
                        const std::string& rateUnit);

}  // namespace tallywick
