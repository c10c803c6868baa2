// Evaluating a meter mapping with its counting state: totals carried across
// roll-overs, drops that are no roll-over, totals counted from the rate,
// scales, limits, problem texts, and which changes start counting afresh.
#include "meters/evaluate_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "meters/meter_mapping.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::Modbus;

// A NaN total counts as unreadable and gives the not-a-number problem.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fixed base time; each step's time is this plus its after offset, so runs repeat exactly.
const SystemTime kT0 = SystemTime{} + std::chrono::hours(24 * 365 * 56);

// A readable value; Failed gives one that carries only an error text.
Value Num(double v) { return Value{.V = v, .OK = true}; }
Value Failed(const std::string& err) { return Value{.Err = err}; }

// Holding offsets 0 and 10; problem texts name them 40001 and 40011.
const Point kTotalPoint = Modbus("holding", 0, "uint16");
const Point kRatePoint = Modbus("holding", 10, "float32");

// wrapsAt 0 turns roll-over handling off, so 65000 then 200 reads plainly as 200. A scale of -1
// makes a negative total, which is refused, and 1e12 is the largest total taken.
MeterMapping TotalMapping(double wrapsAt = 0, double scale = 1) {
  MeterMapping m;
  m.Connection = "c00000001";
  m.Total = kTotalPoint;
  m.TotalScale = scale;
  m.EverySeconds = 10;
  m.WrapsAt = wrapsAt;
  return m;
}

// The total is counted from the rate: the mean of two rates times the gap in hours, times
// rateHours. Rates of 10 then 20 sixty seconds apart add 15 × 60 / 3600 = 0.25, or 250 with
// rateHours 1000. A negative rate counts as 0, so -10 then 20 adds 10 × 60 / 3600. A gap over 300
// seconds adds nothing; exactly 300 at rate 12 adds 1; a step at the same time as the last adds
// nothing.
MeterMapping RateMapping(double rateScale = 1) {
  MeterMapping m;
  m.Connection = "c00000001";
  m.Rate = kRatePoint;
  m.RateScale = rateScale;
  m.EverySeconds = 10;
  m.CountFromRate = true;
  return m;
}

// One evaluation of a series: what the points read and when.
struct Step {
  // nullopt means the mapping must not ask for that point; Evaluate fails the test if it does.
  std::optional<Value> total;
  std::optional<Value> rate;
  Duration after = 0s;  // from the series' start
};

struct Outcome {
  std::optional<double> total;  // the reading's total; nothing when there is no reading
  std::optional<double> rate;   // the reading's rate
  // Wraps held in the evaluation after this step.
  int64_t wraps = 0;
  std::vector<std::string> problems;
};

// Answers the evaluator's point lookups from the step alone, then runs evaluateMeter with the
// counter c, which it updates in place. Calling it for each step in turn therefore carries state
// from one evaluation to the next. Total and rate are copied only when there is a reading; wraps
// and problems are always copied.
Outcome Evaluate(const MeterMapping& m, MeterCounter& c, const Step& s, double rateHours = 1) {
  ValueOf valueOf = [&](const Point& p) -> Value {
    if (p == kTotalPoint && s.total) return *s.total;
    if (p == kRatePoint && s.rate) return *s.rate;
    ADD_FAILURE() << "asked for a point the step has no value for: " << p.key();
    return Failed("no value");
  };
  MeterEvaluation e = evaluateMeter(m, valueOf, c, rateHours, kT0 + s.after);
  Outcome o{.wraps = e.Wraps, .problems = e.Problems};
  if (e.Reading) {
    o.total = e.Reading->Total;
    o.rate = e.Reading->Rate;
  }
  return o;
}

// name becomes the test's suffix through the naming lambda at the end of the instantiation.
struct SeriesCase {
  const char* name;
  MeterMapping mapping;
  double rateHours;
  std::vector<Step> steps;
  // The last step's result.
  std::optional<double> total;
  std::optional<double> rate;
  int64_t wraps;
  std::vector<std::string> problems;
};

class MeterSeriesTest : public ::testing::TestWithParam<SeriesCase> {};

// One fresh counter per case, carried through all steps; earlier steps only build state, and only
// the last outcome is checked.
TEST_P(MeterSeriesTest, LastStepGivesTheExpectedReading) {
  const SeriesCase& tc = GetParam();
  MeterCounter c;
  Outcome o;
  for (const Step& s : tc.steps) o = Evaluate(tc.mapping, c, s, tc.rateHours);
  EXPECT_EQ(o.total, tc.total);
  EXPECT_EQ(o.rate, tc.rate);
  EXPECT_EQ(o.wraps, tc.wraps);
  EXPECT_EQ(o.problems, tc.problems);
}

// Shared start of the problem text; what follows differs. A rate beside a total says readings go
// without it, and a counted total says nothing is counted. In
// counting_resumes_after_unreadable_rate the failed step at 60 s is bridged: 12 at 0 s and 12 at
// 120 s add 12 × 120 / 3600 = 0.4.
const std::string kRateUnreadable = "Rate: can't read 40011: timeout.";
// Given when rateHours is 0: a counted total can't be made, so there is no reading at all.
const std::string kUnits =
    "Total: to count it from the rate, the agent needs the meter's units from Corvanta. They come with the "
    "meter's check-in, every 10 minutes.";

// Roll-over cases with WrapsAt 65536: 65000 then 200 adds one wrap, 65536 + 200 = 65736, and a
// further drop to 100 is no roll-over, giving 65536 + 100 = 65636. 60000, 10, 40000, 5 gives 2 ×
// 65536 + 5 = 131077. 30000 then 0 drops by less than half of 65536, so it is a reset down to 0,
// not a wrap. The first value never wraps.
INSTANTIATE_TEST_SUITE_P(
    Series, MeterSeriesTest,
    ::testing::Values(
        SeriesCase{"plain_total", TotalMapping(), 1, {{Num(1234)}}, 1234.0, std::nullopt, 0, {}},
        SeriesCase{"scaled_total_is_tidied", TotalMapping(0, 0.1), 1, {{Num(3)}}, 0.3, std::nullopt, 0, {}},
        SeriesCase{"roll_over", TotalMapping(65536), 1, {{Num(65000)}, {Num(200)}}, 65736.0, std::nullopt, 1, {}},
        SeriesCase{"drop_after_roll_over_is_no_roll_over",
                   TotalMapping(65536),
                   1,
                   {{Num(65000)}, {Num(200)}, {Num(100)}},
                   65636.0,
                   std::nullopt,
                   1,
                   {}},
        SeriesCase{"two_roll_overs",
                   TotalMapping(65536),
                   1,
                   {{Num(60000)}, {Num(10)}, {Num(40000)}, {Num(5)}},
                   131077.0,
                   std::nullopt,
                   2,
                   {}},
        SeriesCase{"first_value_is_never_a_roll_over", TotalMapping(65536), 1, {{Num(3)}}, 3.0, std::nullopt, 0, {}},
        SeriesCase{"reset_by_less_than_half_goes_down",
                   TotalMapping(65536),
                   1,
                   {{Num(30000)}, {Num(0)}},
                   0.0,
                   std::nullopt,
                   0,
                   {}},
        SeriesCase{"no_wraps_without_wraps_at", TotalMapping(0), 1, {{Num(65000)}, {Num(200)}}, 200.0, std::nullopt, 0,
                   {}},
        SeriesCase{"unreadable_total",
                   TotalMapping(),
                   1,
                   {{Failed("timeout")}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {"Total: can't read 40001: timeout."}},
        SeriesCase{"nan_total",
                   TotalMapping(),
                   1,
                   {{Num(kNaN)}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {"Total: can't read 40001: not a number."}},
        SeriesCase{"unreadable_total_without_reason",
                   TotalMapping(),
                   1,
                   {{Value{}}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {"Total: can't read 40001: not a number."}},
        SeriesCase{"negative_total",
                   TotalMapping(0, -1),
                   1,
                   {{Num(5)}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {"Total: 40001 reads -5. A meter's total can't be below 0."}},
        SeriesCase{"total_over_the_limit",
                   TotalMapping(0, 1000000000001),
                   1,
                   {{Num(1)}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {"Total: 1000000000001 is more than Corvanta takes. Check the scale."}},
        SeriesCase{"total_at_the_limit", TotalMapping(0, 1000000000000), 1, {{Num(1)}}, 1e12, std::nullopt, 0, {}},
        SeriesCase{"rate_beside_a_total",
                   [] {
                     // A rate of 2500 scaled by 0.001 is sent as 2.5 beside the total.
                     MeterMapping m = TotalMapping();
                     m.Rate = kRatePoint;
                     m.RateScale = 0.001;
                     return m;
                   }(),
                   1,
                   {{Num(7), Num(2500)}},
                   7.0,
                   2.5,
                   0,
                   {}},
        SeriesCase{"too_large_rate_is_dropped_total_still_sent",
                   [] {
                     // 2000 × 1000 = 2000000 is over the limit, so the rate is dropped while total
                     // 7 still goes.
                     MeterMapping m = TotalMapping();
                     m.Rate = kRatePoint;
                     m.RateScale = 1000;
                     return m;
                   }(),
                   1,
                   {{Num(7), Num(2000)}},
                   7.0,
                   std::nullopt,
                   0,
                   {"Rate: 2000000 is more than Corvanta takes. Check the scale. Readings go without it."}},
        SeriesCase{"unreadable_rate_beside_a_total",
                   [] {
                     // A failed rate leaves the total untouched and only adds a problem.
                     MeterMapping m = TotalMapping();
                     m.Rate = kRatePoint;
                     m.RateScale = 1;
                     return m;
                   }(),
                   1,
                   {{Num(7), Failed("timeout")}},
                   7.0,
                   std::nullopt,
                   0,
                   {kRateUnreadable + " Readings go without it."}},
        SeriesCase{"counted_from_rate_first_reading", RateMapping(), 1, {{std::nullopt, Num(10)}}, 0.0, 10.0, 0, {}},
        SeriesCase{"counted_from_rate_trapezoid",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(10)}, {std::nullopt, Num(20), 60s}},
                   0.25,
                   20.0,
                   0,
                   {}},
        SeriesCase{"rate_hours_factor",
                   RateMapping(),
                   1000,
                   {{std::nullopt, Num(10)}, {std::nullopt, Num(20), 60s}},
                   250.0,
                   20.0,
                   0,
                   {}},
        SeriesCase{"negative_rate_counts_as_zero",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(-10)}, {std::nullopt, Num(20), 60s}},
                   std::optional<double>(tidy(10.0 / 60)),
                   20.0,
                   0,
                   {}},
        SeriesCase{"gap_over_300_seconds_adds_nothing",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(10)}, {std::nullopt, Num(10), 301s}},
                   0.0,
                   10.0,
                   0,
                   {}},
        SeriesCase{"gap_of_300_seconds_counts",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(12)}, {std::nullopt, Num(12), 300s}},
                   1.0,
                   12.0,
                   0,
                   {}},
        SeriesCase{"same_time_twice_adds_nothing",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(10)}, {std::nullopt, Num(20), 60s}, {std::nullopt, Num(40), 60s}},
                   0.25,
                   40.0,
                   0,
                   {}},
        SeriesCase{"unknown_rate_hours",
                   RateMapping(),
                   0,
                   {{std::nullopt, Num(10)}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {kUnits}},
        SeriesCase{"unreadable_rate_counts_nothing",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(10)}, {std::nullopt, Failed("timeout"), 60s}},
                   std::nullopt,
                   std::nullopt,
                   0,
                   {kRateUnreadable + " Nothing is counted while it can't be read."}},
        SeriesCase{"counting_resumes_after_unreadable_rate",
                   RateMapping(),
                   1,
                   {{std::nullopt, Num(12)}, {std::nullopt, Failed("timeout"), 60s}, {std::nullopt, Num(12), 120s}},
                   0.4,
                   12.0,
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each change is applied to a copy of base. Changing what is read, where it is read from, the wrap
// value or the method gives a new key and so restarts counting, while total scale and interval
// keep the key.
TEST(MeterCounterKeyTest, ChangesThatRestartCounting) {
  MeterMapping base = TotalMapping(65536);
  struct Change {
    const char* what;
    void (*apply)(MeterMapping&);
    bool newKey;
  };
  const Change changes[] = {
      {"wraps at", [](MeterMapping& m) { m.WrapsAt = 1000000; }, true},
      {"total point", [](MeterMapping& m) { m.Total.Offset = 2; }, true},
      {"connection", [](MeterMapping& m) { m.Connection = "c00000002"; }, true},
      {"counting method",
       [](MeterMapping& m) {
         m.CountFromRate = true;
         m.Rate = kRatePoint;
         m.RateScale = 1;
       },
       true},
      {"total scale", [](MeterMapping& m) { m.TotalScale = 0.01; }, false},
      {"interval", [](MeterMapping& m) { m.EverySeconds = 30; }, false},
  };
  for (const Change& ch : changes) {
    MeterMapping changed = base;
    ch.apply(changed);
    EXPECT_EQ(counterKey(changed) != counterKey(base), ch.newKey) << ch.what;
  }
  // For a total the key's last field is WrapsAt; 1000000 is written in short form as 1e+06.
  EXPECT_EQ(counterKey(base), "total:c00000001:holding:0:uint16:false:65536");
  MeterMapping big = TotalMapping(1000000);
  EXPECT_EQ(counterKey(big), "total:c00000001:holding:0:uint16:false:1e+06");
  MeterMapping rate = RateMapping(0.5);
  // For a counted rate the last field is the rate scale, so unlike TotalScale a new RateScale
  // restarts counting.
  EXPECT_EQ(counterKey(rate), "rate:c00000001:holding:10:float32:false:0.5");
  rate.RateScale = 2;
  EXPECT_NE(counterKey(rate), counterKey(RateMapping(0.5)));
}

// Two readings with one roll-over build a counter with one wrap; copies of it are then evaluated
// under changed mappings.
TEST(MeterCounterKeyTest, NewKeyForgetsWrapsAndSameKeyKeepsThem) {
  MeterCounter c;
  Evaluate(TotalMapping(65536), c, {Num(65000)});
  Evaluate(TotalMapping(65536), c, {Num(200)});
  ASSERT_EQ(c.Wraps, 1);

  // A new scale keeps the wraps: 2 × (65536 + 300).
  MeterCounter kept = c;
  Outcome scaled = Evaluate(TotalMapping(65536, 2), kept, {Num(300)});
  EXPECT_EQ(scaled.total, 131672.0);
  EXPECT_EQ(kept.Wraps, 1);

  // A new wrap value starts afresh.
  MeterCounter fresh = c;
  // With the key changed, the stored raw value and wraps are dropped, so 300 is read as a first
  // value.
  Outcome rewrapped = Evaluate(TotalMapping(100000), fresh, {Num(300)});
  EXPECT_EQ(rewrapped.total, 300.0);
  EXPECT_EQ(fresh.Wraps, 0);
  EXPECT_EQ(fresh.Key, counterKey(TotalMapping(100000)));
}

// A total without WrapsAt needs no state: the counter keeps only its key, and a second reading
// leaves it equal.
TEST(MeterCounterTest, RawTotalWithoutWrapsLeavesTheStateAlone) {
  MeterCounter c;
  Evaluate(TotalMapping(), c, {Num(10)});
  MeterCounter after = c;
  Evaluate(TotalMapping(), c, {Num(20)});
  EXPECT_EQ(c, after);
  EXPECT_EQ(c, MeterCounter{.Key = counterKey(TotalMapping())});
}

// tidy rounds to 15 significant digits: 0.1 + 0.2 becomes 0.3, and 123456789012345678 becomes
// 123456789012346000.
TEST(MeterTidyTest, RemovesArithmeticNoise) {
  EXPECT_EQ(tidy(0.1 + 0.2), 0.3);
  EXPECT_EQ(tidy(1234.5), 1234.5);
  EXPECT_EQ(tidy(0), 0);
  EXPECT_EQ(tidy(123456789012345678.0), 123456789012346000.0);
}

// The rate part follows only when a rate is present, and no reading gives empty text.
TEST(MeterReadingTextTest, TotalAndRate) {
  MeterReading r{.Total = 1234.5, .Rate = 2};
  EXPECT_EQ(readingText(r, "kWh", "kW"), "Total 1234.5 kWh · now 2 kW");
  r.Rate.reset();
  EXPECT_EQ(readingText(r, "m3", "m3/h"), "Total 1234.5 m3");
  EXPECT_EQ(readingText(std::nullopt, "kWh", "kW"), "");
}

// 5 and 60 are both kept; anything outside that range, 0 included, falls back to 15.
TEST(MeterEveryTest, OutOfBoundsFallsBackTo15) {
  const std::pair<int64_t, int64_t> cases[] = {{5, 5}, {60, 60}, {4, 15}, {61, 15}, {0, 15}};
  for (auto [given, want] : cases) {
    MeterMapping m;
    m.EverySeconds = given;
    EXPECT_EQ(every(m), want) << given;
  }
}

}  // namespace
}  // namespace tallywick
