// Small pieces shared by the form pages.
#pragma once

#include <string>
#include <vector>

#include "setup_page/html/helpers.h"
#include "setup_page/html/html.h"
#include "setup_page/html/point_form.h"

namespace tallywick {

// A select list: the posted Name, its accessible Label, the options, the
// value chosen, and when Blank is not empty a first choice of "" showing it.
struct selectField {
  std::string Name;
  std::string Label;
  std::vector<option> Options;
  std::string Selected;
  std::string Blank;
};

inline selectField sel(std::string name, std::string label, std::vector<option> options, std::string selected,
                       std::string blank) {
  return {std::move(name), std::move(label), std::move(options), std::move(selected), std::move(blank)};
}

// Draws a select list (the "select" piece). When no option matches the
// browser shows the first.
void drawSelect(Html& h, const selectField& f);

// The column heads of a point for a connection type.
void drawPointHeads(Html& h, std::string_view kind);

// The cells of one point in a form row, named by Prefix: for a named
// connection one text field (".node"); for Modbus the area, the address,
// and the data type with the word order (".area", ".addr", ".type", ".low").
struct pointCells {
  std::string Kind;
  std::string Prefix;
  const std::vector<option>& Areas;
  const std::vector<option>& Types;
  const pointForm& Form;
  // The picker's Find button: what the value is for ("rule", "count",
  // "part", "metric", "total", "rate"; none without), the words the drawer
  // calls the field by, or the field holding them (a metric's name).
  std::string Slot;
  std::string Label;
  std::string LabelFrom;
};
void drawPointCells(Html& h, const pointCells& c);

// The hidden field that carries the form token.
void csrfField(Html& h, const std::string& csrf);

// A form that posts to action with the token, optional hidden fields and one
// button. With a confirm text the page's script asks it before posting.
struct HiddenField {
  StaticText name;
  std::string value;
};
void postButton(Html& h, const Url& action, const std::string& csrf, const std::vector<HiddenField>& hidden,
                std::string_view button, std::string_view aria_label = {}, std::string_view confirm = {});

}  // namespace tallywick
