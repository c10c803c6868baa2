/*
 * Draws the small form pieces the setup pages share into an Html builder: select lists, the heads
 * and cells of one point, the hidden token field and one-button posting forms. drawPointCells
 * checks the connection type the same way drawPointHeads does, so cells line up with heads. A
 * named type gets one node text field; anything else, including an unknown kind, gets the Modbus
 * area, address and data type cells. Every field name is the cell's Prefix plus a suffix, and
 * readPointForm reads the same suffixes back from the post.
 */
#include "setup_page/html/pieces.h"

#include "core/text.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

// The words the page's script needs to show the word order box only where
// it matters: the types of more than one register, and the areas of bits.
const std::string& wideTypes() {
  // Built on first use and kept for the process; C++ makes that first initialization happen once
  // even across threads. The separator is added only once out is non-empty, so kinds with ids "a"
  // and "b" give "a b" with no leading space.
  static const std::string text = [] {
    std::string out;
    for (const DataTypeKind& d : dataTypeKinds()) {
      // Only types that span more than one register have a word order worth choosing.
      if (d.words > 1) out += (out.empty() ? "" : " ") + std::string(d.id);
    }
    return out;
  }();
  return text;
}

const std::string& bitAreas() {
  static const std::string text = [] {
    std::string out;
    for (const AreaKind& a : areaKinds()) {
      // In areas of bits pointForm::point forces the type to bool, so the word order box has no
      // meaning there.
      if (a.bits) out += (out.empty() ? "" : " ") + std::string(a.id);
    }
    return out;
  }();
  return text;
}

}  // namespace

// The Blank option comes first with value "", and an option gets selected only when its value
// equals Selected exactly.
void drawSelect(Html& h, const selectField& f) {
  h.Open("select", {Attr("name", f.Name), Attr("aria-label", f.Label)});
  if (!f.Blank.empty()) h.Elem("option", {Attr("value", "")}, f.Blank);
  for (const auto& o : f.Options) {
    h.Elem("option", {Attr("value", o.Value), Attr::Flag("selected", o.Value == f.Selected)}, o.Label);
  }
  h.Close("select");
}

// An unknown kind has no ConnectionType and falls back to the three Modbus heads, matching the
// three cells drawPointCells draws for it.
void drawPointHeads(Html& h, std::string_view kind) {
  if (const ConnectionType* t = connectionType(kind); t && t->named) {
    h.Elem("th", t->pointHead);
  } else {
    h.Elem("th", "Register type").Elem("th", "Address").Elem("th", "Data type");
  }
}

namespace {

// Hidden until the picker's script shows it: without scripts the field is
// typed in.
void findButton(Html& h, const pointCells& c) {
  // Without a Slot there is nothing for the picker to fill, so no button is drawn.
  if (c.Slot.empty()) return;
  // Whitespace alone does not count: Addr "  " with an empty Node gives "Find", while Addr " 12 "
  // gives "Change".
  const bool held = !TrimSpace(c.Form.Addr).empty() || !TrimSpace(c.Form.Node).empty();
  h.Elem("button",
         {Attr("type", "button"), Attr("class", "find"), Attr("data-find", "1"), Attr("data-prefix", c.Prefix),
          Attr("data-slot", c.Slot), Attr::If(!c.Label.empty(), Attr("data-label", c.Label)),
          Attr::If(!c.LabelFrom.empty(), Attr("data-label-from", c.LabelFrom)), Attr::Flag("hidden")},
         held ? "Change" : "Find");
}

}  // namespace

void drawPointCells(Html& h, const pointCells& c) {
  if (const ConnectionType* t = connectionType(c.Kind); t && t->named) {
    h.Open("td");
    h.Void("input", {Attr("name", c.Prefix + ".node"), Attr("value", c.Form.Node), Attr("aria-label", t->pointHead),
                     Attr("placeholder", t->pointHint)});
    findButton(h, c);
    h.Close("td");
    // Returning here keeps a named connection from also getting the Modbus cells below.
    return;
  }
  h.Open("td");
  // The empty blank argument leaves out the "" choice, so one of the listed areas is always sent.
  drawSelect(h, sel(c.Prefix + ".area", "Register type", c.Areas, c.Form.Area, ""));
  h.Close("td").Open("td");
  h.Void("input", {Attr("name", c.Prefix + ".addr"), Attr("value", c.Form.Addr),
                   Attr("aria-label", "Address"), Attr("inputmode", "numeric"), Attr("size", "6")});
  findButton(h, c);
  h.Close("td").Open("td");
  drawSelect(h, sel(c.Prefix + ".type", "Data type", c.Types, c.Form.Type, ""));
  // The page's script compares the chosen type and area against these two lists to decide whether
  // the checkbox applies.
  h.Open("label", {Attr("class", "sub low"), Attr("data-wide", wideTypes()), Attr("data-bits", bitAreas())});
  h.Void("input", {Attr("type", "checkbox"), Attr("name", c.Prefix + ".low"), Attr("value", "1"),
                   Attr::Flag("checked", c.Form.Low)});
  // The label is closed only after the text, so clicking the words toggles the checkbox.
  h.Text(" low word first").Close("label");
  h.Close("td");
}

void csrfField(Html& h, const std::string& csrf) {
  h.Void("input", {Attr("type", "hidden"), Attr("name", "csrf"), Attr("value", csrf)});
}

// The data-confirm and aria-label attributes are written only when their texts are non-empty.
void postButton(Html& h, const Url& action, const std::string& csrf, const std::vector<HiddenField>& hidden,
                std::string_view button, std::string_view aria_label, std::string_view confirm) {
  h.Open("form", {Attr("method", "post"), Attr("action", action), Attr("class", "inline"),
                  Attr::If(!confirm.empty(), Attr("data-confirm", confirm))});
  // The token goes first so that every posting form carries it, whatever hidden fields follow.
  csrfField(h, csrf);
  for (const auto& f : hidden) {
    h.Void("input",
           {Attr("type", "hidden"), Attr("name", std::string_view(f.name.view())), Attr("value", f.value)});
  }
  h.Elem("button", {Attr("type", "submit"), Attr::If(!aria_label.empty(), Attr("aria-label", aria_label))},
         button);
  h.Close("form");
}

}  // namespace tallywick
