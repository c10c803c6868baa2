// The point picker: a drawer on the machine and meter mapping pages that
// shows the chosen connection the way its read-data page does, with live
// values, and puts the value picked into a point field. The server side is
// one fragment per connection page ("/pick"), drawn from that page's own
// data record, and the fit hints that say how well a value suits a field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "setup_page/handlers.h"
#include "setup_page/html/html.h"
#include "setup_page/pages/browse.h"
#include "setup_page/pages/connection.h"
#include "setup_page/pages/s7.h"
#include "setup_page/pages/tags.h"
#include "setup_page/server/form.h"
#include "sources/model.h"

namespace tallywick {

// How well a value of some type suits a field; no text when there is
// nothing to say.
struct fitHint {
  std::string Text;
  bool Good = false;
  friend bool operator==(const fitHint&, const fitHint&) = default;
};

// "bool", "decimal", "text", "whole", or "" for a type name that says
// nothing a field can use (an array, a structure, an unknown type).
std::string valueKind(std::string_view type_name);

// The hint for a value of `type_name` picked for `slot` ("rule", "count",
// "part", "metric", "total" or "rate").
fitHint fitFor(std::string_view slot, std::string_view type_name);

// The S7 drawer's addresses, newest first (at most 8), and the key of the
// address just added ("" when none was).
std::pair<std::vector<std::string>, std::string> s7PickQuery(const Values& query);

// The most addresses the S7 drawer keeps.
inline constexpr size_t kMaxPickAddresses = 8;

// The Modbus drawer's watch query and the address to select at once. A
// drawer just opened for a field watches 16 addresses from the field's.
std::pair<Values, std::string> modbusPickQuery(const Values& query);

// The record of one fragment: what the value is for, the key to select at
// once, and the connection page's own record.
struct pickData {
  std::string Slot;
  std::string First;
  std::variant<readData, s7Data, tagsData, browseData> Data;
};

void drawPickModbus(Html& h, const pickData& d);
void drawPickS7(Html& h, const pickData& d);
void drawPickTags(Html& h, const pickData& d);
void drawPickBrowse(Html& h, const pickData& d);

// The drawer's markup on a mapping page: empty until a Find button loads a
// fragment into it. `conn` is the connection the form is drawn for.
void drawPicker(Html& h, const std::string& pick_for, const Connection& conn);

// GET "/pick".
void addPickPage(Router& routes, Agent& agent);

}  // namespace tallywick
