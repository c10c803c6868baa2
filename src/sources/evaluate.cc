#include "sources/evaluate.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/format.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tallywick {
namespace {

// Largest count sent: above it a double no longer holds every whole number.
constexpr double kMaxCount = 9007199254740992.0;  // 2^53
constexpr size_t kMaxPartNumber = 80;             // code points

bool ruleMatches(const Rule& rule, double v) {
  // NaN compares unequal to everything, so it is "on" and never "eq".
  if (rule.Test == "on") return v != 0;
  if (rule.Test == "off") return v == 0;
  if (rule.Test == "eq") return v == rule.Value;
  if (rule.Test == "ne") return v != rule.Value;
  return false;
}

void evaluateStatus(const Mapping& mapping, const ValueOf& valueOf, Evaluation& e) {
  bool allRead = true;
  bool chosen = false;
  for (size_t i = 0; i < mapping.Rules.size(); i++) {
    const Rule& rule = mapping.Rules[i];
    Value v = valueOf(rule.Point);
    e.RuleValues.push_back(v);
    if (!v.OK) {
      if (allRead && !chosen) {
        e.Problems.push_back("Status: can't read " + rule.Point.String() + ": " + v.Err);
      }
      allRead = false;
      continue;
    }
    if (allRead && !chosen && ruleMatches(rule, v.V)) {
      chosen = true;
      e.Reading.Status = rule.Status;
      e.Matched = static_cast<int>(i + 1);
    }
  }
  // A status is only sent when every rule's point could be read: a later
  // rule that cannot be read might have been the one to decide.
  if (!allRead) {
    e.Reading.Status.clear();
    e.Matched = 0;
  } else if (!chosen) {
    e.Reading.Status = mapping.Otherwise;
  }
}

}  // namespace

std::string statusOf(const Mapping& mapping, const ValueOf& valueOf) {
  const Rule* chosen = nullptr;
  for (const Rule& rule : mapping.Rules) {
    Value v = valueOf(rule.Point);
    // A rule that cannot be read might have been the one to decide.
    if (!v.OK) return "";
    if (!chosen && ruleMatches(rule, v.V)) chosen = &rule;
  }
  return chosen ? chosen->Status : mapping.Otherwise;
}

namespace {

std::optional<int64_t> evaluateCount(const char* label, const Point& point, const ValueOf& valueOf,
                                     std::optional<Value>& recorded, std::vector<std::string>& problems) {
  Value v = valueOf(point);
  recorded = v;
  if (!v.OK) {
    problems.push_back(std::string(label) + ": can't read " + point.String() + ": " + v.Err);
    return std::nullopt;
  }
  // Written so that NaN fails too.
  if (!(v.V >= 0 && v.V <= kMaxCount && v.V == std::floor(v.V))) {
    problems.push_back(std::string(label) + ": " + point.String() + " is " + NumberText(v.V) +
                       ", not a whole number of 0 or more");
    return std::nullopt;
  }
  return static_cast<int64_t>(v.V);
}

void evaluatePart(const Point& point, const ValueOf& valueOf, Evaluation& e) {
  Value v = valueOf(point);
  e.Part = v;
  std::string text = v.Text;
  if (text.empty() && v.OK) {
    // NaN or an infinity is no part number; sending "NaN" would book
    // parts under a made-up number.
    if (!std::isfinite(v.V)) {
      e.Problems.push_back("Part number: can't read " + point.String() + ": not a number");
      return;
    }
    text = NumberText(v.V);
  }
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    if (!v.Err.empty() && v.Text.empty()) {
      e.Problems.push_back("Part number: can't read " + point.String() + ": " + v.Err);
    } else {
      e.Problems.push_back("Part number: " + point.String() + " is empty");
    }
    return;
  }
  if (CountCodePoints(trimmed) > kMaxPartNumber) {
    e.Problems.push_back("Part number: " + point.String() + " is longer than 80 characters");
    return;
  }
  e.Reading.PartNumber = std::string(trimmed);
}

void evaluateMetric(const Metric& metric, const ValueOf& valueOf, Evaluation& e) {
  Value v = valueOf(metric.Point);
  if (v.OK) {
    // Only a scaled or offset value is rounded: a device's own value is
    // shown and sent as it came.
    if (metric.Scale != 1 || metric.Offset != 0) v.V = tidy(v.V * metric.Scale + metric.Offset);
    if (!std::isfinite(v.V)) {
      v = Value{};
      v.Err = "not a number";
    }
  }
  e.Metrics.push_back(v);
  if (v.OK) {
    e.Reading.Custom[metric.Name] = v.V;
  } else {
    e.Problems.push_back(metric.Name + ": can't read " + metric.Point.String() + ": " + v.Err);
  }
}

}  // namespace

Evaluation evaluate(const Mapping& mapping, const ValueOf& valueOf) {
  Evaluation e;
  evaluateStatus(mapping, valueOf, e);
  if (mapping.Cycles) {
    e.Reading.CycleCount = evaluateCount("Cycles", *mapping.Cycles, valueOf, e.Cycles, e.Problems);
  }
  if (mapping.Bad) {
    e.Reading.BadCount = evaluateCount("Bad parts", *mapping.Bad, valueOf, e.Bad, e.Problems);
  }
  if (mapping.Part) evaluatePart(*mapping.Part, valueOf, e);
  for (const Metric& metric : mapping.Metrics) evaluateMetric(metric, valueOf, e);
  return e;
}

}  // namespace tallywick
