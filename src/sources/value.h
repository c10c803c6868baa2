// The value of one point as everything that asks a reader sees it.
#pragma once

#include <functional>
#include <string>

#include "sources/model.h"

namespace tallywick {

struct Value {
  double V = 0;      // meaningful only when OK
  bool OK = false;   // a number was read
  std::string Err;   // why there is no number; empty when OK
  std::string Text;  // a text value, for points that hold text (named connections)
  std::string Type;  // the value's type as the device names it (named connections)

  friend bool operator==(const Value&, const Value&) = default;
};

// Looks up the latest value of a point; a reader's Value, or a table in tests.
using ValueOf = std::function<Value(const Point&)>;

}  // namespace tallywick
