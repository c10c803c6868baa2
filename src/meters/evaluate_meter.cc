/*
 * Turns one read of a meter's points into a MeterEvaluation and keeps its MeterCounter current.
 * evaluateMeter first resets the counter if its key no longer matches the mapping, then reads the
 * rate. It then either adds the rate over time to a counted total, or reads the device's total and
 * adds the counted roll-overs. Each step records values and problem texts on the evaluation
 * instead of failing, and leaves Reading unset when the total can't be used.
 */
#include "meters/evaluate_meter.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/version.h"
#include "meters/meter_mapping.h"

namespace tallywick {
namespace {

// These limit the absolute scaled rate and the scaled total; a value beyond them is reported as a
// problem and not sent.
constexpr double kMaxRate = 1e6;
constexpr double kMaxTotal = 1e12;
// A longer gap (the agent stopped, the device unreadable) is not counted:
// the rate over it is unknown.
constexpr auto kMaxCountGap = std::chrono::seconds(300);

// Gives a missing number a reason, and refuses NaN and infinities.
Value checkedNumber(Value v) {
  // A value marked OK but NaN or infinite is turned into a failure.
  if (v.OK && !std::isfinite(v.V)) {
    v.OK = false;
    v.Err = "not a number";
  }
  if (!v.OK && v.Err.empty()) v.Err = "not a number";
  return v;
}

// The rate when it can be used, with its problem when it can't.
std::optional<double> evaluateRate(const MeterMapping& m, const ValueOf& valueOf, MeterEvaluation& e) {
  if (!m.Rate) return std::nullopt;
  Value v = checkedNumber(valueOf(*m.Rate));
  // Scaling comes before the range check. For example, a raw 2000 with RateScale 1000 is checked
  // as 2e6 and refused.
  if (v.OK) v.V = tidy(v.V * m.RateScale);
  // The evaluation keeps the scaled rate, or the failed value, even when it ends up unused.
  e.Rate = v;
  const char* ending =
      m.CountFromRate ? " Nothing is counted while it can't be read." : " Readings go without it.";
  if (!v.OK) {
    e.Problems.push_back("Rate: can't read " + m.Rate->String() + ": " + v.Err + "." + ending);
    return std::nullopt;
  }
  if (std::fabs(v.V) > kMaxRate) {
    e.Problems.push_back("Rate: " + NumberText(v.V) + " is more than " + kProductName + " takes. Check the scale." +
                         ending);
    return std::nullopt;
  }
  return v.V;
}

void countFromRate(std::optional<double> rate, MeterCounter& c, double rateHours, SystemTime at,
                   MeterEvaluation& e) {
  // Without the service's factor nothing is counted, and the counter is left untouched, including
  // its At.
  if (rateHours <= 0) {
    e.Problems.push_back(std::string("Total: to count it from the rate, the agent needs the meter's units from ") +
                         kProductName + ". They come with the meter's check-in, every 10 minutes.");
    return;
  }
  // With an unusable rate, evaluateRate has already recorded the problem; the counter stays as it
  // was and Total stays at its default.
  if (!rate) return;
  if (c.At != SystemTime{}) {
    auto span = at - c.At;
    // Only a forward step of at most 300 s adds to the total. A first reading, a repeated or
    // earlier time, or a longer gap counts nothing.
    if (span > span.zero() && span <= kMaxCountGap) {
      double hours = std::chrono::duration<double, std::ratio<3600>>(span).count();
      // This averages the previous and current rates, each clamped at 0 so a negative rate never
      // lowers the total. For example, rates 2 and 4 over 30 s with rateHours 1 add 1 × (30/3600)
      // × 3 = 0.025.
      double average = (std::max(c.Rate, 0.0) + std::max(*rate, 0.0)) / 2;
      c.Counted += rateHours * hours * average;
    }
  }
  // A sample at or before the stored time does not replace Rate and At, so counting never moves
  // backwards; the total is still reported.
  if (at > c.At) {
    c.Rate = *rate;
    c.At = at;
  }
  double total = tidy(c.Counted);
  e.Total = Value{.V = total, .OK = true};
  e.Reading = MeterReading{.Total = total, .Rate = rate};
}

void readTotal(const MeterMapping& m, const ValueOf& valueOf, std::optional<double> rate, MeterCounter& c,
               MeterEvaluation& e) {
  Value v = checkedNumber(valueOf(m.Total));
  // Wraps is reported even when the total can't be read.
  if (m.WrapsAt > 0) e.Wraps = c.Wraps;
  if (!v.OK) {
    e.Total = v;
    e.Problems.push_back("Total: can't read " + m.Total.String() + ": " + v.Err + ".");
    return;
  }
  double r = v.V;
  if (m.WrapsAt > 0) {
    // Only a fall by more than half the range is a roll-over; a smaller one
    // is a reset or a correction, which the service judges.
    if (c.Seen && c.Raw > r && c.Raw - r > m.WrapsAt / 2) c.Wraps++;
    c.Raw = r;
    c.Seen = true;
    e.Wraps = c.Wraps;
    // Continuing that example, the total becomes 4 + 1 × 65536 = 65540 before scaling.
    r += static_cast<double>(c.Wraps) * m.WrapsAt;
  }
  double total = tidy(r * m.TotalScale);
  e.Total = Value{.V = total, .OK = true};
  // The refused total is kept on the evaluation so that it can be shown with the problem.
  if (total < 0) {
    e.Problems.push_back("Total: " + m.Total.String() + " reads " + NumberText(total) +
                         ". A meter's total can't be below 0.");
    return;
  }
  if (total > kMaxTotal) {
    e.Problems.push_back("Total: " + NumberText(total) + " is more than " + kProductName +
                         " takes. Check the scale.");
    return;
  }
  e.Reading = MeterReading{.Total = total, .Rate = rate};
}

}  // namespace

MeterEvaluation evaluateMeter(const MeterMapping& mapping, const ValueOf& valueOf, MeterCounter& counter,
                              double rateHours, SystemTime at) {
  std::string key = counterKey(mapping);
  // A changed mapping starts a fresh counter that keeps only the new key; wraps, counted total and
  // rate are all dropped.
  if (counter.Key != key) counter = MeterCounter{.Key = std::move(key)};

  MeterEvaluation e;
  e.FromRate = mapping.CountFromRate;
  std::optional<double> rate = evaluateRate(mapping, valueOf, e);
  if (mapping.CountFromRate) {
    countFromRate(rate, counter, rateHours, at, e);
  } else {
    readTotal(mapping, valueOf, rate, counter, e);
  }
  return e;
}

std::string readingText(const std::optional<MeterReading>& reading, const std::string& unit,
                        const std::string& rateUnit) {
  if (!reading) return "";
  std::string text = "Total " + NumberText(reading->Total) + " " + unit;
  if (reading->Rate) text += " · now " + NumberText(*reading->Rate) + " " + rateUnit;
  return text;
}

}  // namespace tallywick
