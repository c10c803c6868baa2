// Evaluating a machine mapping against a table of point values: the status
// rules, the counts, the part number, the metrics, the problem texts and
// their order, and which points are asked for.
#include "sources/evaluate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::Named;

// The non-finite values test how each part of a reading rejects them. k2p53 is 2^53, the largest
// count accepted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double k2p53 = 9007199254740992.0;

// A successful numeric read: the number with OK set, and no error, text or type.
Value Num(double v) {
  Value x;
  x.V = v;
  x.OK = true;
  return x;
}

// A failed read: OK stays false and V stays zero, with only the error text set.
Value Failed(const std::string& err) {
  Value x;
  x.Err = err;
  return x;
}

// A text as a named connection reports it: not a number, with the text.
Value TextValue(const std::string& text) {
  Value x;
  x.Err = "text, not a number";
  x.Text = text;
  x.Type = "STRING";
  return x;
}

// Value equality that treats NaN as equal to NaN.
bool Same(const Value& a, const Value& b) {
  bool sameV = a.V == b.V || (std::isnan(a.V) && std::isnan(b.V));
  return sameV && a.OK == b.OK && a.Err == b.Err && a.Text == b.Text && a.Type == b.Type;
}

// Prints every field so a failed comparison shows which one differs.
std::string Show(const Value& v) {
  return "{V=" + std::to_string(v.V) + " OK=" + (v.OK ? "true" : "false") + " Err=" + v.Err +
         " Text=" + v.Text + " Type=" + v.Type + "}";
}

// Point values by key; records every point asked for. A point not in the
// table reports "not read yet", like a reader before its first round.
struct Table {
  std::map<std::string, Value> values;
  // Keys in call order, repeats included, so tests can check both what was read and how often.
  std::vector<std::string> asked;

  void Set(const Point& p, const Value& v) { values[p.key()] = v; }

  // The returned lambda captures this, so the table must outlive the evaluate call. A key not in
  // the table reads as Failed("not read yet").
  ValueOf Fn() {
    return [this](const Point& p) {
      asked.push_back(p.key());
      auto it = values.find(p.key());
      return it == values.end() ? Failed("not read yet") : it->second;
    };
  }
};

const Point kA = Named("Line1.Running");
const Point kB = Modbus("holding", 4, "uint16");  // "40005"

// Rules are checked in order, and Matched is the 1-based index of the winning rule, or 0. A status
// is sent only if every rule's point reads as a number. A text, or a failure anywhere, gives an
// empty status and 0. A problem is reported only for the first failure, and only when it comes
// before any match. For example, A=5 matching with B failing gives no problem, while A=0 with B
// failing reports B. NaN counts as "on" but never equals anything.
TEST(EvaluateStatus, FirstMatchingRuleDecidesWhenEveryRuleIsRead) {
  Mapping m;
  m.Rules = {Rule{kA, "on", 0, "run"}, Rule{kB, "eq", 3, "down"}};
  m.Otherwise = "idle";

  struct Case {
    const char* name;
    Value a, b;
    std::string status;
    int matched;
    std::vector<std::string> problems;
  } cases[] = {
      {"second rule", Num(0), Num(3), "down", 2, {}},
      {"first rule", Num(5), Num(1), "run", 1, {}},
      {"first wins over second", Num(5), Num(3), "run", 1, {}},
      {"none gives otherwise", Num(0), Num(1), "idle", 0, {}},
      {"NaN is on", Num(kNaN), Num(1), "run", 1, {}},
      {"NaN never equals", Num(0), Num(kNaN), "idle", 0, {}},
      {"first unreadable", Failed("timeout"), Num(3), "", 0, {"Status: can't read Line1.Running: timeout"}},
      {"unreadable after a match", Num(5), Failed("timeout"), "", 0, {}},
      {"unreadable before any match",
       Num(0),
       Failed("illegal data address"),
       "",
       0,
       {"Status: can't read 40005: illegal data address"}},
      {"both unreadable give one problem",
       Failed("refused"),
       Failed("refused"),
       "",
       0,
       {"Status: can't read Line1.Running: refused"}},
      {"a text is unreadable",
       TextValue("RUN"),
       Num(3),
       "",
       0,
       {"Status: can't read Line1.Running: text, not a number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Set(kA, c.a);
    t.Set(kB, c.b);
    Evaluation e = evaluate(m, t.Fn());
    EXPECT_EQ(e.Reading.Status, c.status);
    EXPECT_EQ(e.Matched, c.matched);
    EXPECT_EQ(e.Problems, c.problems);
    ASSERT_EQ(e.RuleValues.size(), 2u);
    EXPECT_TRUE(Same(e.RuleValues[0], c.a)) << Show(e.RuleValues[0]);
    EXPECT_TRUE(Same(e.RuleValues[1], c.b)) << Show(e.RuleValues[1]);
    // Every rule's point is read, matched or not.
    EXPECT_EQ(t.asked, (std::vector<std::string>{kA.key(), kB.key()}));
    // The status watcher's shortcut decides alike.
    EXPECT_EQ(statusOf(m, t.Fn()), c.status);
  }
}

// "on" matches any value that is not zero, NaN included, but -0.0 counts as zero. "off" matches 0
// and -0.0 only, not 1e-300 or NaN. "eq" and "ne" compare exactly with the rule's value, so NaN is
// never eq and always ne. A test name that differs in any way, such as an empty name, "ON", "eq "
// or "gt", never matches and raises no problem, so the status falls to Otherwise.
TEST(EvaluateStatus, EachTestMatchesItsValues) {
  struct Case {
    std::string test;
    double ruleValue;
    double v;
    bool match;
  } cases[] = {
      {"on", 0, 0, false},     {"on", 0, 1, true},       {"on", 0, -2.5, true},
      {"on", 0, kNaN, true},   {"on", 0, -0.0, false},   {"off", 0, 0, true},
      {"off", 0, -0.0, true},  {"off", 0, 1, false},     {"off", 0, 1e-300, false},
      {"off", 0, kNaN, false}, {"eq", 3, 3, true},       {"eq", 3, 3.0000001, false},
      {"eq", 0, 0, true},      {"eq", -1.5, -1.5, true}, {"eq", 3, kNaN, false},
      {"ne", 3, 3, false},     {"ne", 3, 4, true},       {"ne", 3, kNaN, true},
      {"ne", 0, 0, false},     {"gt", 0, 5, false},      {"", 0, 1, false},
      {"ON", 0, 1, false},     {"eq ", 3, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test + " " + std::to_string(c.ruleValue) + " " + std::to_string(c.v));
    Mapping m;
    m.Rules = {Rule{kA, c.test, c.ruleValue, "setup"}};
    m.Otherwise = "wait";
    Table t;
    t.Set(kA, Num(c.v));
    Evaluation e = evaluate(m, t.Fn());
    EXPECT_EQ(e.Reading.Status, c.match ? "setup" : "wait");
    EXPECT_EQ(e.Matched, c.match ? 1 : 0);
    EXPECT_TRUE(e.Problems.empty());
  }
}

// With no rules, Otherwise is sent as it stands, even when empty, and no point is read.
TEST(EvaluateStatus, WithoutRulesTheOtherwiseStatusIsSent) {
  struct Case {
    std::string otherwise;
  } cases[] = {{"idle"}, {"off"}, {""}};
  for (const auto& c : cases) {
    Mapping m;
    m.Otherwise = c.otherwise;
    Table t;
    Evaluation e = evaluate(m, t.Fn());
    EXPECT_EQ(e.Reading.Status, c.otherwise);
    EXPECT_EQ(e.Matched, 0);
    EXPECT_TRUE(e.RuleValues.empty());
    EXPECT_TRUE(e.Problems.empty());
    EXPECT_TRUE(t.asked.empty());
  }
}

// A matches, but B is missing from the table and reads "not read yet". The status is therefore
// empty and Matched is 0, and no problem is raised because the failure comes after a match.
TEST(EvaluateStatus, UnreadableRuleWithoutOtherwiseStillSendsNoStatus) {
  Mapping m;
  m.Rules = {Rule{kA, "off", 0, "idle"}, Rule{kB, "on", 0, "run"}};
  Table t;
  t.Set(kA, Num(0));  // matches, but kB stays unknown
  Evaluation e = evaluate(m, t.Fn());
  EXPECT_EQ(e.Reading.Status, "");
  EXPECT_EQ(e.Matched, 0);
  EXPECT_TRUE(e.Problems.empty());
}

// A count is sent only for a whole number from 0 to 2^53, and -0.0 counts as 0. 2^53+2 is an exact
// double but above the limit. Rejected numbers are printed in plain decimal, such as
// 100000000000000000000 and 0.000001, with NaN, +Inf and -Inf by name. Each case runs for Cycles
// and for Bad, with the other point left unset.
TEST(EvaluateCounts, OnlyWholeNumbersFromZeroTo2p53AreSent) {
  const Point cycles = Modbus("holding", 0, "uint32");  // "40001"
  const Point bad = Modbus("input", 9999, "uint64");    // "310000"
  struct Case {
    Value v;
    std::optional<int64_t> count;
    std::string detail;  // the problem after the label and the point; empty for none
  } cases[] = {
      {Num(0), 0, ""},
      {Num(-0.0), 0, ""},
      {Num(17), 17, ""},
      {Num(k2p53), int64_t{9007199254740992}, ""},
      {Num(k2p53 + 2), std::nullopt, " is 9007199254740994, not a whole number of 0 or more"},
      {Num(12.5), std::nullopt, " is 12.5, not a whole number of 0 or more"},
      {Num(-1), std::nullopt, " is -1, not a whole number of 0 or more"},
      {Num(0.000001), std::nullopt, " is 0.000001, not a whole number of 0 or more"},
      {Num(1e20), std::nullopt, " is 100000000000000000000, not a whole number of 0 or more"},
      {Num(kNaN), std::nullopt, " is NaN, not a whole number of 0 or more"},
      {Num(kInf), std::nullopt, " is +Inf, not a whole number of 0 or more"},
      {Num(-kInf), std::nullopt, " is -Inf, not a whole number of 0 or more"},
      {Failed("connection refused"), std::nullopt, ": connection refused"},
      {TextValue("12"), std::nullopt, ": text, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.v));
    for (bool isBad : {false, true}) {
      const Point& p = isBad ? bad : cycles;
      Mapping m;
      (isBad ? m.Bad : m.Cycles) = p;
      Table t;
      t.Set(p, c.v);
      Evaluation e = evaluate(m, t.Fn());

      const std::optional<int64_t>& got = isBad ? e.Reading.BadCount : e.Reading.CycleCount;
      const std::optional<int64_t>& other = isBad ? e.Reading.CycleCount : e.Reading.BadCount;
      EXPECT_EQ(got, c.count);
      EXPECT_FALSE(other.has_value());

      // The raw value is kept for the point even when the count is rejected.
      const std::optional<Value>& recorded = isBad ? e.Bad : e.Cycles;
      ASSERT_TRUE(recorded.has_value());
      EXPECT_TRUE(Same(*recorded, c.v)) << Show(*recorded);
      EXPECT_FALSE((isBad ? e.Cycles : e.Bad).has_value());

      std::vector<std::string> want;
      if (!c.detail.empty()) {
        std::string label = isBad ? "Bad parts" : "Cycles";
        std::string text = p.String();
        // An unreadable point is "can't read <point>: <err>"; a bad number
        // is "<point> is <n>, ...".
        want.push_back(c.v.OK ? label + ": " + text + c.detail : label + ": can't read " + text + c.detail);
      }
      EXPECT_EQ(e.Problems, want);
    }
  }
}

// Problems are listed Cycles first, then Bad parts, and each names the point by its String form.
TEST(EvaluateCounts, ProblemTextsAreExact) {
  Mapping m;
  m.Cycles = Modbus("holding", 0, "uint32");
  m.Bad = Modbus("input", 9999, "uint64");
  Table t;
  t.Set(*m.Cycles, Num(-1));
  t.Set(*m.Bad, Failed("illegal data address"));
  Evaluation e = evaluate(m, t.Fn());
  EXPECT_EQ(e.Problems, (std::vector<std::string>{
                            "Cycles: 40001 is -1, not a whole number of 0 or more",
                            "Bad parts: can't read 310000: illegal data address",
                        }));
}

// Concatenates n copies of s, used to build part numbers at and past the length limit.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// The text is trimmed of ASCII and Unicode spaces at both ends, and inner spaces stay. A non-empty
// Text is used even when Err is set. With no Text, an error gives a can't-read problem, and an OK
// number is printed without an exponent. The limit is 80 characters after trimming, counted by
// UTF-8 sequence. A stray continuation byte or a cut sequence counts as one character per byte, so
// 41 pairs of "\xE2" + "A" count as 82 and are too long. Text that trims to nothing, or a value
// with no text, error or number, is "empty".
TEST(EvaluatePart, TextIsTrimmedCheckedAndSent) {
  const Point p = Named("Line1.Part");
  const std::string tooLong = "Part number: Line1.Part is longer than 80 characters";
  const std::string empty = "Part number: Line1.Part is empty";
  Value textAndNumber = Num(5);
  textAndNumber.Text = "P-5";
  Value blankText = TextValue("   ");
  struct Case {
    const char* name;
    Value v;
    std::string part;  // empty when none is sent
    std::string problem;
  } cases[] = {
      {"trimmed", TextValue("  A-12 \t"), "A-12", ""},
      {"unicode spaces trimmed", TextValue("\u00a0A-12\u3000"), "A-12", ""},
      {"inner spaces kept", TextValue(" A 12 "), "A 12", ""},
      {"whole number", Num(1234), "1234", ""},
      {"fraction", Num(12.5), "12.5", ""},
      {"large number without exponent", Num(1e21), "1000000000000000000000", ""},
      {"text wins over number", textAndNumber, "P-5", ""},
      {"80 characters", TextValue(Repeat("x", 80)), Repeat("x", 80), ""},
      {"80 after trimming", TextValue("  " + Repeat("x", 80) + "  "), Repeat("x", 80), ""},
      {"81 characters", TextValue(Repeat("x", 81)), "", tooLong},
      {"80 two-byte characters", TextValue(Repeat("\u00e9", 80)), Repeat("\u00e9", 80), ""},
      {"80 three-byte characters", TextValue(Repeat("\u20ac", 80)), Repeat("\u20ac", 80), ""},
      {"80 four-byte characters", TextValue(Repeat("\U0001F600", 80)), Repeat("\U0001F600", 80), ""},
      {"81 two-byte characters", TextValue(Repeat("\u00e9", 81)), "", tooLong},
      {"81 stray continuation bytes", TextValue("A" + Repeat("\x80", 80)), "", tooLong},
      {"cut sequences count each byte",
       TextValue(Repeat("\xE2"
                        "A",
                        41)),
       "", tooLong},
      {"empty text with an error", TextValue(""), "",
       "Part number: can't read Line1.Part: text, not a number"},
      {"unreadable", Failed("not read yet"), "", "Part number: can't read Line1.Part: not read yet"},
      {"only spaces", blankText, "", empty},
      {"nothing at all", Value{}, "", empty},
      {"NaN", Num(kNaN), "", "Part number: can't read Line1.Part: not a number"},
      {"infinity", Num(-kInf), "", "Part number: can't read Line1.Part: not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping m;
    m.Part = p;
    Table t;
    t.Set(p, c.v);
    Evaluation e = evaluate(m, t.Fn());
    EXPECT_EQ(e.Reading.PartNumber, c.part);
    ASSERT_TRUE(e.Part.has_value());
    EXPECT_TRUE(Same(*e.Part, c.v)) << Show(*e.Part);
    EXPECT_EQ(e.Problems,
              c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem});
  }
}

// Each metric is the value times scale plus offset, stored in Custom under its name. For example,
// 100 × 0.25 − 3 gives 22. The result drops floating-point noise introduced by the arithmetic,
// while a value read as 0.1+0.2 with scale 1 and offset 0 passes through unchanged. Fields other
// than V, such as Type, are kept. A result that overflows to ±Inf, or a NaN input, becomes
// Failed("not a number") with a problem, and the metric is left out of Custom.
TEST(EvaluateMetrics, ScaledValuesGoIntoCustom) {
  const Point p = Modbus("input", 10, "float64");  // "30011"
  Value scaledText = Num(4);
  scaledText.Type = "REAL";
  Value scaledTextWant = Num(9);
  scaledTextWant.Type = "REAL";
  struct Case {
    const char* name;
    double scale, offset;
    Value v;
    Value want;  // the value recorded in Metrics
    std::string problem;
  } cases[] = {
      {"scale and offset", 2, 1, Num(10), Num(21), ""},
      {"negative scale", -0.5, 0, Num(8), Num(-4), ""},
      {"offset below zero", 0.25, -3, Num(100), Num(22), ""},
      {"other fields kept", 2, 1, scaledText, scaledTextWant, ""},
      // Scaling leaves no floating-point noise: 239 x 0.1 is 23.9, not 23.900000000000002.
      {"scaled without noise", 0.1, 0, Num(239), Num(23.9), ""},
      {"offset without noise", 1, 0.1, Num(0.2), Num(0.3), ""},
      {"a device's own value as it came", 1, 0, Num(0.1 + 0.2), Num(0.1 + 0.2), ""},
      {"overflow", 10, 0, Num(1e308), Failed("not a number"), "temp: can't read 30011: not a number"},
      {"overflow below", 10, 0, Num(-1e308), Failed("not a number"), "temp: can't read 30011: not a number"},
      {"offset overflow", 1, 1.7e308, Num(1.7e308), Failed("not a number"),
       "temp: can't read 30011: not a number"},
      {"NaN", 1, 0, Num(kNaN), Failed("not a number"), "temp: can't read 30011: not a number"},
      {"unreadable", 2, 1, Failed("gateway path unavailable"), Failed("gateway path unavailable"),
       "temp: can't read 30011: gateway path unavailable"},
      {"text", 2, 1, TextValue("hot"), TextValue("hot"), "temp: can't read 30011: text, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping m;
    m.Metrics = {Metric{"temp", p, c.scale, c.offset}};
    Table t;
    t.Set(p, c.v);
    Evaluation e = evaluate(m, t.Fn());
    ASSERT_EQ(e.Metrics.size(), 1u);
    EXPECT_TRUE(Same(e.Metrics[0], c.want)) << Show(e.Metrics[0]);
    if (c.problem.empty()) {
      EXPECT_EQ(e.Reading.Custom, (std::map<std::string, double>{{"temp", c.want.V}}));
      EXPECT_TRUE(e.Problems.empty());
    } else {
      EXPECT_TRUE(e.Reading.Custom.empty());
      EXPECT_EQ(e.Problems, std::vector<std::string>{c.problem});
    }
  }
}

// A single failed metric drops only itself. The status, the counts, the part number and the other
// metrics are still sent; power, for example, is 5 × 2 + 1 = 11. Metrics keeps one entry per
// metric, in order, including the failed one.
TEST(EvaluateMetrics, AnUnreadableMetricLeavesTheRestOfTheReading) {
  const Point speed = Named("Line1.Speed");
  const Point temp = Named("Line1.Temp");
  const Point power = Named("Line1.Power");
  Mapping m;
  m.Rules = {Rule{kA, "on", 0, "run"}};
  m.Cycles = Modbus("holding", 0, "uint32");
  m.Bad = Modbus("holding", 2, "uint32");
  m.Part = Named("Line1.Part");
  m.Metrics = {Metric{"speed", speed, 1, 0}, Metric{"temp", temp, 0.5, 0}, Metric{"power", power, 2, 1}};
  Table t;
  t.Set(kA, Num(1));
  t.Set(*m.Cycles, Num(120));
  t.Set(*m.Bad, Num(3));
  t.Set(*m.Part, TextValue("A-12"));
  t.Set(speed, Num(40));
  t.Set(temp, Failed("BadNodeIdUnknown"));
  t.Set(power, Num(5));

  Evaluation e = evaluate(m, t.Fn());
  EXPECT_EQ(e.Reading.Status, "run");
  EXPECT_EQ(e.Matched, 1);
  EXPECT_EQ(e.Reading.CycleCount, int64_t{120});
  EXPECT_EQ(e.Reading.BadCount, int64_t{3});
  EXPECT_EQ(e.Reading.PartNumber, "A-12");
  EXPECT_EQ(e.Reading.Custom, (std::map<std::string, double>{{"speed", 40}, {"power", 11}}));
  ASSERT_EQ(e.Metrics.size(), 3u);
  EXPECT_EQ(e.Metrics[0], Num(40));
  EXPECT_EQ(e.Metrics[1], Failed("BadNodeIdUnknown"));
  EXPECT_EQ(e.Metrics[2], Num(11));
  EXPECT_EQ(e.Problems, std::vector<std::string>{"temp: can't read Line1.Temp: BadNodeIdUnknown"});
  // The caller stamps the time.
  EXPECT_EQ(e.Reading.At, SystemTime{});
}

// Problems follow the order of the reading: status, Cycles, Bad parts, Part number, then metrics
// in their listed order. A=0 doesn't match "on", so B's failure counts as before any match. 1e300
// × 1e300 overflows, which gives "not a number". Only the readable metric "ok" reaches Custom.
TEST(EvaluateProblems, ComeInTheOrderOfTheReading) {
  const Point m1 = Named("M1");
  const Point m2 = Named("M2");
  Mapping m;
  m.Rules = {Rule{kA, "on", 0, "run"}, Rule{kB, "on", 0, "down"}};
  m.Otherwise = "idle";
  m.Cycles = Modbus("holding", 0, "uint32");
  m.Bad = Modbus("holding", 2, "uint32");
  m.Part = Named("Line1.Part");
  m.Metrics = {Metric{"one", m1, 1, 0}, Metric{"ok", Named("OK"), 1, 0}, Metric{"two", m2, 1e300, 0}};
  Table t;
  t.Set(kA, Num(0));
  t.Set(kB, Failed("timeout"));
  t.Set(*m.Cycles, Failed("timeout"));
  t.Set(*m.Bad, Num(2.5));
  t.Set(*m.Part, TextValue(" "));
  t.Set(m1, Failed("no such tag"));
  t.Set(Named("OK"), Num(1));
  t.Set(m2, Num(1e300));

  Evaluation e = evaluate(m, t.Fn());
  EXPECT_EQ(e.Problems, (std::vector<std::string>{
                            "Status: can't read 40005: timeout",
                            "Cycles: can't read 40001: timeout",
                            "Bad parts: 40003 is 2.5, not a whole number of 0 or more",
                            "Part number: Line1.Part is empty",
                            "one: can't read M1: no such tag",
                            "two: can't read M2: not a number",
                        }));
  EXPECT_EQ(e.Reading.Status, "");
  EXPECT_FALSE(e.Reading.CycleCount.has_value());
  EXPECT_FALSE(e.Reading.BadCount.has_value());
  EXPECT_EQ(e.Reading.PartNumber, "");
  EXPECT_EQ(e.Reading.Custom, (std::map<std::string, double>{{"ok", 1}}));
}

TEST(EvaluateCalls, EveryPointIsAskedForOnceInOrder) {
  // A point used twice is asked for at each use; nothing is asked for twice
  // within one use, whatever the values are.
  const Point cycles = Modbus("holding", 0, "uint32");
  const Point bad = Modbus("holding", 2, "uint32");
  const Point part = Named("Line1.Part");
  const Point metric = Named("Line1.Temp");
  Mapping m;
  m.Rules = {Rule{kA, "on", 0, "run"}, Rule{kB, "eq", 3, "down"}, Rule{kA, "off", 0, "idle"}};
  m.Cycles = cycles;
  m.Bad = bad;
  m.Part = part;
  m.Metrics = {Metric{"temp", metric, 1, 0}, Metric{"again", kB, 1, 0}};
  // The rule points are read in rule order, with kA read for both of its rules. Cycles, Bad and
  // Part follow, then the metrics, with kB read again for "again".
  const std::vector<std::string> want = {kA.key(),  kB.key(),   kA.key(),     cycles.key(),
                                         bad.key(), part.key(), metric.key(), kB.key()};

  struct Case {
    const char* name;
    Value a, b;
  } cases[] = {
      {"first matches", Num(1), Num(3)},
      {"none match", Num(2), Num(4)},
      {"first unreadable", Failed("timeout"), Num(3)},
      {"all unreadable", Failed("timeout"), Failed("timeout")},
  };
  // The values vary from a first-rule match to all failures, yet the calls stay the same. So
  // evaluate never stops reading early on a match or a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Set(kA, c.a);
    t.Set(kB, c.b);
    Evaluation e = evaluate(m, t.Fn());
    EXPECT_EQ(t.asked, want);
    EXPECT_EQ(e.RuleValues.size(), 3u);
    EXPECT_EQ(e.Metrics.size(), 2u);
  }
}

// Optional points that are unset, and empty rule and metric lists, cause no reads. Only Part is
// asked for here.
TEST(EvaluateCalls, AbsentPointsAreNotAskedFor) {
  Mapping m;
  m.Part = Named("Line1.Part");
  Table t;
  t.Set(*m.Part, TextValue("A-1"));
  Evaluation e = evaluate(m, t.Fn());
  EXPECT_EQ(t.asked, std::vector<std::string>{m.Part->key()});
  EXPECT_FALSE(e.Cycles.has_value());
  EXPECT_FALSE(e.Bad.has_value());
  EXPECT_TRUE(e.Metrics.empty());
  EXPECT_EQ(e.Reading.PartNumber, "A-1");
}

}  // namespace
}  // namespace tallywick
