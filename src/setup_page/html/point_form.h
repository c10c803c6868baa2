// One point as the text fields of a form, and the way back to a Point: the
// piece shared by the mapping page, the meter page and the Modbus single
// value of a connection's read-data page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "setup_page/server/form.h"
#include "sources/model.h"

namespace tallywick {

struct pointForm {
  std::string Area;  // Modbus area
  std::string Addr;  // Modbus address, 0-based, as typed
  std::string Type;  // Modbus data type
  bool Low = false;  // Modbus: low word first
  std::string Node;  // OPC UA node id, Logix tag or S7 address, as typed

  // Neither an address nor a node was given.
  bool empty() const;
  // The point for a connection of type `kind`, checked; the error's text is
  // meant for the person who typed it.
  Result<Point> point(std::string_view kind) const;

  friend bool operator==(const pointForm&, const pointForm&) = default;
};

// Area "holding", type "uint32" and nothing typed when there is no point.
pointForm formFromPoint(const std::optional<Point>& p);

// The point posted under prefix (prefix + ".area", ".addr", ".type", ".low",
// ".node").
pointForm readPointForm(const Values& posted, const std::string& prefix);

// A decimal floating-point number, trimmed; the default when empty.
Result<double> number(std::string_view text, double default_value);

// A decimal integer, trimmed, with an optional sign.
std::optional<int64_t> decimalInteger(std::string_view text);

}  // namespace tallywick
