// Turns a machine's mapping and the latest values of its connection into the
// reading to send, with everything the mapping page shows to explain it: the
// value behind every rule, count, part number and metric, the rule that chose
// the status, and plain-text problems. Reads values only; keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/reading.h"
#include "sources/model.h"
#include "sources/value.h"

namespace tallywick {

struct Evaluation {
  // The reading to send; At is left zero for the caller to stamp.
  tallywick::Reading Reading;
  // Number (from 1) of the rule that chose the status; 0 when none did.
  int Matched = 0;
  // The value of each rule's point, in rule order.
  std::vector<Value> RuleValues;
  // The values of the count and part number points, when the mapping has them.
  std::optional<Value> Cycles;
  std::optional<Value> Bad;
  std::optional<Value> Part;
  // One per metric, in metric order, after scaling.
  std::vector<Value> Metrics;
  // Texts for the user, in the order they arose.
  std::vector<std::string> Problems;
};

// Applies `mapping` to the values `valueOf` gives. `valueOf` is called once
// for every point used, in this order: the rules, the cycle counter, the
// bad-part counter, the part number, the metrics. Never fails: whatever
// cannot be used is left out of the reading with a problem text.
Evaluation evaluate(const Mapping& mapping, const ValueOf& valueOf);

// The status alone, as evaluate gives it, with nothing else read or built:
// for the status watcher, which asks after every round.
std::string statusOf(const Mapping& mapping, const ValueOf& valueOf);

}  // namespace tallywick
