/*
 * Serves the /pick route, which answers the picker drawer with an HTML fragment for choosing a
 * value from one connection: a Modbus address, an S7 address, a tag or a node. It also reports how
 * well each value's type fits the field it is picked for. showPick finds the connection and its
 * reader, then hands a copy with the password cleared to the pick function chosen by the
 * connection's page name. Each pick function gathers its data and passes it to a draw function
 * through servedBy. Rows carry data- attributes for the drawer's script, and drawPicker draws the
 * dialog shell that the fragments are loaded into.
 */
#include "setup_page/pages/pick.h"

#include <httplib.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "devices/s7_address.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "setup_page/html/point_form.h"
#include "sources/connection_type.h"

namespace tallywick {
namespace {

// Sent with status 404 when the connection, its reader or its tag list can no longer be found.
constexpr char kDeleted[] = "This connection was deleted. Reload the page.";

// The array is sized by the longest list, the 18 whole-number names. Shorter lists are padded with
// empty views, which valueKind skips.
struct kindNames {
  std::string_view kind;
  std::array<std::string_view, 18> names;
};

// Type names as the four kinds of device spell them, lowered.
constexpr kindNames kKinds[] = {
    {"bool", {"boolean", "bool"}},
    {"decimal", {"float", "double", "real", "lreal", "float32"}},
    {"text", {"localizedtext", "char"}},
    {"whole",
     {"int", "byte", "dint", "lint", "sint", "uint", "word", "int16", "int32", "dword", "int64", "sbyte", "udint",
      "ulint", "usint", "uint16", "uint32", "uint64"}},
};

// For one slot, the hint shown for each of the four value kinds. fitFor picks the field that
// matches the kind.
struct slotHints {
  std::string_view slot;
  fitHint bool_, text, whole, decimal;
};

// Each entry gives its hints in field order: bool_, text, whole, decimal. A slot missing from this
// table gets no hint.
const slotHints kSlotHints[] = {
    {"part",
     {"Not text: the part number is usually a text value holding the program or job.", false},
     {"Text: a good fit for the part number.", true},
     {"A whole number: sent as the part number's digits.", true},
     {"Not text: the part number is usually a text value holding the program or job.", false}},
    {"rate",
     {"On or off: the rate needs a number.", false},
     {"Text: the rate must be a number.", false},
     {"A number: a good fit for the rate now.", true},
     {"A number: a good fit for the rate now.", true}},
    {"rule",
     {"On or off: a good fit for a status rule.", true},
     {"Text: a status rule can't test text.", false},
     {"A whole number: a good fit for a rule that tests for a value, like a state or step number.", true},
     {"A decimal number: a rule tests for an exact value, so on/off or a whole number is safer.", false}},
    {"count",
     {"On or off: a count needs the machine's counter, not a signal.", false},
     {"Text: a count needs a number.", false},
     {"A whole number: a good fit, if it counts up as the machine runs.", true},
     {"A decimal number: counts must be whole numbers, so a value like 12.5 is refused.", false}},
    {"total",
     {"On or off: a total needs the meter's running count.", false},
     {"Text: a total must be a number.", false},
     {"A number: a good fit, if it only goes up as the meter counts.", true},
     {"A number: a good fit, if it only goes up as the meter counts.", true}},
    {"metric",
     {"On or off: sent as 1 or 0.", true},
     {"Text: a metric must be a number.", false},
     {"A number: a good fit for a metric.", true},
     {"A number: a good fit for a metric.", true}},
};

// One row the user can pick, as the drawer's script reads it.
struct pickRow {
  std::string Key;   // what goes into the field
  std::string Name;  // what the picked box shows
  std::string Type;
  // Written out as data-fit when its text isn't empty, and as data-good when it is a good fit.
  fitHint Fit;
  // Marks the row that matches the value asked for by the request, so the script can pick it out.
  bool First = false;
  bool One = false;   // the single value read as typed
  std::string Area;   // Modbus rows
  bool Bits = false;  // Modbus coils and discrete inputs
};

// Leaves the tr open for the caller to fill and close. Each optional attribute is written only
// when its field is set, so rows with no hint, area or bits stay short.
void openPickRow(Html& h, const pickRow& r) {
  h.Open("tr", std::vector<Attr>{Attr("data-key", r.Key), Attr("data-name", r.Name), Attr("data-type", r.Type),
                                 Attr::If(!r.Fit.Text.empty(), Attr("data-fit", r.Fit.Text)),
                                 Attr::If(r.Fit.Good, Attr("data-good", "1")),
                                 Attr::If(r.First, Attr("data-first", "1")), Attr::If(r.One, Attr("data-one", "1")),
                                 Attr::If(!r.Area.empty(), Attr("data-area", r.Area)),
                                 Attr::If(r.Bits, Attr("data-bits", "1"))});
}

// The cell whose button, marked data-pick, picks the row it sits in.
void pickButton(Html& h, const std::string& label) {
  h.Open("td").Elem("button", {Attr("type", "button"), Attr("class", "link"), Attr("data-pick", "1")}, label);
  h.Close("td");
}

// A row picked by its name, with its type and live value.
void drawNamedRow(Html& h, const pickRow& r, const std::string& value) {
  openPickRow(h, r);
  pickButton(h, r.Name);
  h.Elem("td", {Attr("data-f", "type")}, r.Type).Elem("td", {Attr("data-f", "value")}, value).Close("tr");
}

// The fragment's one element: the live query, the state and, for the pages
// that list by name, the phase that makes the drawer load again.
void openFragment(Html& h, StaticText name, const std::string& live, const std::string& state, bool ok,
                  const std::string& phase) {
  // Leaves the div open. Every draw function closes it last, including drawPickModbus on its early
  // return when no rows were read.
  h.Open("div", std::vector<Attr>{Attr("class", "pickpart"), Attr("data-fragment", name.view()),
                                  Attr("data-live", live), Attr("data-state", state),
                                  Attr::If(!ok, Attr("data-bad", "1")),
                                  Attr::If(!phase.empty(), Attr("data-phase", phase))});
}

void hidden(Html& h, std::string_view name, const std::string& value) {
  h.Void("input", {Attr("type", "hidden"), Attr("name", name), Attr("value", value)});
}

// A form whose answer loads into the drawer.
void openDrawerForm(Html& h) {
  // A GET back to /pick; data-load makes the answer load into the drawer rather than replace the
  // page.
  h.Open("form", {Attr("method", "get"), Attr("action", Url("/pick")), Attr("data-load", "1")});
}

// The placeholder is written only for a non-empty hint. The type defaults to a plain text input,
// and the tags page passes "search".
void labeledInput(Html& h, StaticText label, StaticText name, const std::string& value, std::string_view hint,
                  StaticText type = "text") {
  h.Open("label").Elem("span", label.view());
  h.Void("input", {Attr("type", type.view()), Attr("name", name.view()), Attr("value", value),
                   Attr::If(!hint.empty(), Attr("placeholder", hint)), Attr("spellcheck", "false")});
  h.Close("label");
}

// Rows that failed to read get no pick button: just the address, an empty type and the value cell
// marked bad. The first-asked highlight is applied only to the tried list, never to the mapped
// list, and only when a first key exists.
void drawS7Rows(Html& h, const std::vector<s7Row>& rows, const pickData& d, bool tried) {
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Address").Elem("th", "Type").Elem("th", "Value");
  h.Close("tr").Close("thead").Open("tbody");
  for (const s7Row& r : rows) {
    if (r.Bad) {
      h.Open("tr").Elem("td", r.Addr).Elem("td", "").Elem("td", {Attr("class", "bad")}, r.Value).Close("tr");
      continue;
    }
    drawNamedRow(h,
                 {.Key = r.Key, .Name = r.Addr, .Type = r.Type, .Fit = fitFor(d.Slot, r.Type),
                  .First = tried && !d.First.empty() && r.Key == d.First},
                 r.Value);
  }
  h.Close("tbody").Close("table");
}

// The single value read as typed (a tag, a node id), or why it can't be.
void drawOneRow(Html& h, const pickData& d, const std::string& one, const std::string& type,
                const std::string& value, const std::string& error) {
  // An error wins over the value. With neither an error nor a typed value, nothing is drawn.
  if (!error.empty()) {
    h.Elem("p", {Attr("class", "bad"), Attr("role", "alert")}, error);
    return;
  }
  if (one.empty()) return;
  h.Open("table").Open("tbody");
  drawNamedRow(h, {.Key = one, .Name = one, .Type = type, .Fit = fitFor(d.Slot, type), .First = true, .One = true},
               value);
  h.Close("tbody").Close("table");
}

// Always answers 200 with the drawn fragment as UTF-8 HTML.
void servedBy(httplib::Response& res, const pickData& d, void (*draw)(Html&, const pickData&)) {
  Html h;
  draw(h, d);
  res.status = 200;
  res.set_content(h.str(), "text/html; charset=utf-8");
}

// The values of `query` other than `key`s.
Values without(const Values& query, std::initializer_list<std::string_view> keys) {
  Values out;
  for (const auto& [k, v] : query.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) out.Add(k, v);
  }
  return out;
}

// Holds references into showPick's locals, so a target is only valid during that call.
struct pickTarget {
  Agent& agent;
  const PageRequest& req;
  httplib::Response& res;
  Reader& reader;
  const Connection& conn;
  std::string slot;
};

// Forces the query's id to this connection's own, then sorts the keys by name. stable_sort keeps
// repeated keys in their posted order. The sorted values become a fresh form that carries the
// request's http, ctx and streams, and readDataFor reads through it.
void pickModbus(const pickTarget& t) {
  auto [query, first] = modbusPickQuery(t.req.form.query);
  query = without(query, {"id"});
  query.Add("id", t.conn.ID);
  std::vector<std::pair<std::string, std::string>> items = query.items();
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Form form;
  for (auto& [k, v] : items) form.query.Add(std::move(k), std::move(v));
  const PageRequest asked{t.req.http, form, t.req.ctx, t.req.streams};
  std::optional<readData> data = readDataFor(asked, t.reader, readData{.Conn = t.conn});
  // When readDataFor gives no data, this function writes nothing to res.
  if (!data) return;
  servedBy(t.res, pickData{t.slot, first, std::move(*data)}, drawPickModbus);
}

// The typed or added addresses are read, together with the addresses this connection's saved
// mappings already use.
void pickS7(const pickTarget& t) {
  auto [addresses, first] = s7PickQuery(t.req.form.query);
  s7Data base{.Conn = t.conn};
  base.Query.Read = std::move(addresses);
  std::optional<s7Data> data = s7DataFor(t.req, t.reader, std::move(base), mappedS7(t.agent.Sources(), t.conn.ID));
  if (!data) return;
  servedBy(t.res, pickData{t.slot, first, std::move(*data)}, drawPickS7);
}

// The tag list is looked up first; without it the page answers 404. Tag pages take no first key,
// because the tag typed is shown in its own row.
void pickTags(const pickTarget& t) {
  std::shared_ptr<LogixTagList> list = t.agent.TagList(t.conn.ID);
  if (!list) {
    t.res.status = 404;
    t.res.set_content(kDeleted, "text/plain; charset=utf-8");
    return;
  }
  std::optional<tagsData> data = tagsDataFor(t.req.ctx, t.reader, *list, tagsData{.Conn = t.conn}, t.req.form.query);
  if (!data) return;
  servedBy(t.res, pickData{t.slot, "", std::move(*data)}, drawPickTags);
}

// The query minus "for" is passed on as text, so links built from it don't carry the slot.
void pickBrowse(const pickTarget& t) {
  std::optional<browseData> data = browseDataFor(t.agent, t.req.ctx, t.reader, browseData{.Conn = t.conn},
                                                 t.req.form.query, queryText(without(t.req.form.query, {"for"})));
  if (!data) return;
  servedBy(t.res, pickData{t.slot, "", std::move(*data)}, drawPickBrowse);
}

// The picker of each connection page, by the page name a type's row gives;
// a new kind of page brings its picker here. The first is the one for a
// name not listed.
struct pickPage {
  std::string_view page;
  std::string_view find;  // what the drawer's label line says it finds
  void (*serve)(const pickTarget&);
};

// kRegistersPage stays first: a connection whose page name is not listed falls back to the Modbus
// picker.
constexpr pickPage kPickPages[] = {
    {kRegistersPage, "an address", pickModbus},
    {kAddressesPage, "an address", pickS7},
    {kTagsPage, "a tag", pickTags},
    {kBrowsePage, "a node", pickBrowse},
};

const pickPage& pickPageOf(const Connection& c) {
  const std::string_view page = pageOf(c);
  for (const pickPage& p : kPickPages) {
    if (p.page == page) return p;
  }
  return kPickPages[0];
}

void showPick(Agent& agent, const PageRequest& req, httplib::Response& res) {
  const std::string id = req.form.query.Get("id");
  const Sources sources = agent.Sources();
  // c points into the local sources copy, which lives until this function returns.
  const Connection* c = sources.connection(id);
  std::shared_ptr<Reader> reader = c ? agent.Reader(id) : nullptr;
  if (!c || !reader) {
    res.status = 404;
    res.set_content(kDeleted, "text/plain; charset=utf-8");
    return;
  }
  // The password is cleared on a copy, so the stored connection is unchanged. Only this copy
  // reaches the pick functions and what they draw.
  Connection conn = *c;
  conn.Password.clear();
  pickPageOf(conn).serve({agent, req, res, *reader, conn, req.form.query.Get("for")});
}

}  // namespace

// Trims and lowers the name, then matches it exactly against the kind lists. Empty names and array
// types ending in "]" give no kind; any name starting with "string" is text. For example, " DINT "
// becomes "dint", which is whole; "string[82]" gives "" because it ends in "]"; an unknown name
// also gives "".
std::string valueKind(std::string_view type_name) {
  const std::string name = AsciiLower(TrimSpace(type_name));
  if (name.empty() || name.ends_with("]")) return "";
  if (name.starts_with("string")) return "text";
  for (const kindNames& k : kKinds) {
    for (std::string_view n : k.names) {
      if (!n.empty() && n == name) return std::string(k.kind);
    }
  }
  return "";
}

// Uses the first entry for the slot. An unknown slot or a type with no kind gives the default
// fitHint, whose empty text makes openPickRow leave out data-fit.
fitHint fitFor(std::string_view slot, std::string_view type_name) {
  const std::string kind = valueKind(type_name);
  for (const slotHints& s : kSlotHints) {
    if (s.slot != slot) continue;
    if (kind == "bool") return s.bool_;
    if (kind == "text") return s.text;
    if (kind == "whole") return s.whole;
    if (kind == "decimal") return s.decimal;
  }
  return {};
}

// "add" is preferred over "one" and is put before the "read" list as its own first line. For
// example, add "DB10.DINT4" with read "M0.0" gives the text "DB10.DINT4\nM0.0". After parsing, the
// list is cut to kMaxPickAddresses. The first key is the s7Key of the added address, or empty when
// nothing was added.
std::pair<std::vector<std::string>, std::string> s7PickQuery(const Values& query) {
  std::string added(TrimSpace(query.Get("add")));
  if (added.empty()) added = std::string(TrimSpace(query.Get("one")));
  std::string text = query.Get("read");
  if (!added.empty()) text = added + "\n" + text;
  Values list;
  list.Add("read", text);
  std::vector<std::string> addresses = parseS7Query(list);
  if (addresses.size() > kMaxPickAddresses) addresses.resize(kMaxPickAddresses);
  return {std::move(addresses), added.empty() ? std::string() : s7Key(added)};
}

// When "from" is already set or no area is given, the query passes through unchanged. Otherwise it
// builds a 16-address window starting at "one", when that is an integer from 0 to 65535, else at
// 0. For example, one "40" gives 40 to 55, one "65530" gives 65530 to 65535, and one "x" gives 0
// to 15. The fresh query keeps only area, from and to.
std::pair<Values, std::string> modbusPickQuery(const Values& query) {
  std::string first(TrimSpace(query.Get("one")));
  if (!query.Get("from").empty() || query.Get("area").empty()) return {query, first};
  int64_t from = 0;
  if (auto n = decimalInteger(first); n && *n >= 0 && *n <= 65535) from = *n;
  Values fresh;
  fresh.Add("area", query.Get("area"));
  fresh.Add("from", std::to_string(from));
  fresh.Add("to", std::to_string(std::min<int64_t>(from + 15, 65535)));
  return {std::move(fresh), std::move(first)};
}

void drawPickModbus(Html& h, const pickData& d) {
  const readData& data = std::get<readData>(d.Data);
  openFragment(h, "pickmodbus", "/connection/events?" + data.Live, data.State, data.StateOK, "");
  h.Elem("p", {Attr("class", "help")},
         "Modbus has no names, so find the value by address: watch a range, make the machine run, stop or cycle, "
         "and pick the address that changed. Addresses count from 0: holding register 40001 is 0.");
  openDrawerForm(h);
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Register type ");
  drawSelect(h, sel("area", "Register type", areas(), data.Query.Area, ""));
  h.Close("label");
  labeledInput(h, "From ", "from", data.Query.From, "");
  labeledInput(h, "To ", "to", data.Query.To, "");
  h.Elem("button", {Attr("type", "submit")}, "Watch");
  h.Close("div").Close("form");
  // The watch error paragraph is always drawn, and hidden while the error is empty.
  h.Elem("p", {Attr("class", "bad"), Attr::Flag("hidden", data.WatchError.empty())}, data.WatchError);
  if (data.Rows.empty()) {
    h.Close("div");
    return;
  }
  const std::string area = data.Query.Area;
  // Every row shares one area, so on/off bits and the fit hint are worked out once for the whole
  // table.
  const bool bits = bitarea(area);
  const fitHint fit = fitFor(d.Slot, areatype(area));
  h.Open("table").Open("thead").Open("tr");
  h.Elem("th", "Address").Elem("th", "Value").Elem("th", "Changes in the last minute");
  h.Close("tr").Close("thead").Open("tbody");
  for (const readRow& r : data.Rows) {
    // The key is the bare address number, so it compares directly with the trimmed "one" value
    // that modbusPickQuery returned as the first key.
    const std::string key = std::to_string(r.Addr);
    openPickRow(h, {.Key = key, .Name = arealabel(area) + " " + r.Label, .Type = bits ? "On/off" : "16-bit register",
                    .Fit = fit, .First = key == d.First, .Area = area, .Bits = bits});
    pickButton(h, r.Label);
    h.Elem("td", {Attr("data-f", "value")}, r.Value);
    h.Elem("td", {Attr("data-f", "changes")}, std::to_string(r.Changes)).Close("tr");
  }
  h.Close("tbody").Close("table").Close("div");
}

void drawPickS7(Html& h, const pickData& d) {
  const s7Data& data = std::get<s7Data>(d.Data);
  openFragment(h, "picks7", "/connection/events?" + data.Live, data.State, data.StateOK, "");
  h.Elem("p", {Attr("class", "help")},
         "S7 PLCs don't share tag names: write the address the way TIA Portal shows it in the data block's Offset "
         "column, or build it here, then read it.");
  openDrawerForm(h);
  std::string tried;
  // The addresses just read are joined with commas into the hidden "read" field. The next submit
  // reads them again along with any newly added one.
  for (const std::string& a : data.Query.Read) tried += (tried.empty() ? "" : ",") + a;
  hidden(h, "read", tried);
  // The area, block, type and offset fields start empty except the DB area. data-builder marks
  // them as the builder of the Address field below.
  h.Open("div", {Attr("class", "actions"), Attr("data-builder", "1")});
  h.Open("label").Elem("span", "Area ");
  drawSelect(h, sel("area", "Area", {{"DB", "Data block (DB)"}, {"M", "Memory (M)"}, {"I", "Input (I)"}, {"Q", "Output (Q)"}},
                    "DB", ""));
  h.Close("label");
  labeledInput(h, "Block ", "block", "", "10");
  h.Open("label").Elem("span", "Type ");
  drawSelect(h, sel("type", "Type", s7types(), "", ""));
  h.Close("label");
  labeledInput(h, "Offset ", "offset", "", "4 or 0.1");
  h.Close("div");
  h.Open("div", {Attr("class", "actions")});
  labeledInput(h, "Address ", "add", "", "DB10.DINT4");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div").Close("form");
  if (!data.Rows.empty()) {
    h.Elem("p", {Attr("class", "label")}, "Tried");
    drawS7Rows(h, data.Rows, d, true);
  }
  if (!data.Mapped.empty()) {
    h.Elem("p", {Attr("class", "label")}, "Read by the mappings");
    drawS7Rows(h, data.Mapped, d, false);
  }
  h.Close("div");
}

void drawPickTags(Html& h, const pickData& d) {
  const tagsData& data = std::get<tagsData>(d.Data);
  const tagsQuery& q = data.Query;
  openFragment(h, "picktags", "/connection/events?" + data.Live, data.State, data.StateOK, data.Phase);
  openDrawerForm(h);
  h.Open("div", {Attr("class", "actions")});
  labeledInput(h, "Find a tag ", "q", q.Q, "part of the name, like count", "search");
  h.Elem("button", {Attr("type", "submit")}, "Find");
  h.Elem("button", {Attr("type", "submit"), Attr("name", "reload"), Attr("value", "1")}, "List again");
  h.Close("div").Close("form");
  // Only one message or list is shown: the list error first, then the rows, then a no-match note
  // when a search was typed, else a note that no tags were listed.
  if (!data.ListError.empty()) {
    h.Elem("p", {Attr("class", "bad")}, "Can't list the tags yet: " + data.ListError + ".");
  } else if (!data.Rows.empty()) {
    h.Elem("p", {Attr("class", "help")}, tagCountText(data));
    h.Open("table").Open("thead").Open("tr");
    h.Elem("th", "Tag").Elem("th", "Type").Elem("th", "Value");
    h.Close("tr").Close("thead").Open("tbody");
    for (const tagRow& r : data.Rows) {
      // Only live rows can be picked directly. Others get a button whose data-fill holds fill's
      // text for the tag, labelled for an array element or for a member by the tag's type.
      if (r.Live) {
        drawNamedRow(h, {.Key = r.Name, .Name = r.Name, .Type = r.Type, .Fit = fitFor(d.Slot, r.Type)}, r.Value);
        continue;
      }
      h.Open("tr").Elem("td", r.Name).Elem("td", r.Type).Open("td");
      h.Elem("button", {Attr("type", "button"), Attr("data-fill", fill(r.Name, r.Type))},
             array(r.Type) ? "Pick an element" : "Pick a member");
      h.Close("td").Close("tr");
    }
    h.Close("tbody").Close("table");
  } else if (!q.Q.empty()) {
    h.Elem("p", "No tag name contains “" + q.Q + "”.");
  } else {
    h.Elem("p", "The controller listed no tags this agent can read.");
  }
  openDrawerForm(h);
  // Keeps the current search, so reading a typed tag redraws the same filtered list.
  if (!q.Q.empty()) hidden(h, "q", q.Q);
  h.Open("div", {Attr("class", "actions")});
  labeledInput(h, "Or type a tag ", "one", q.One, "");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div").Close("form");
  drawOneRow(h, d, q.One, data.OneType, data.OneValue, data.OneError);
  h.Close("div");
}

void drawPickBrowse(Html& h, const pickData& d) {
  const browseData& data = std::get<browseData>(d.Data);
  const browseQuery& q = data.Query;
  openFragment(h, "pickbrowse", "/connection/events?" + data.Live, data.State, data.StateOK, data.Phase);
  const Url page = Url("/connection").Query("id", data.Conn.ID);
  // Certificate trouble shows a notice linking to the connection's page, in a new tab, instead of
  // the trail and the list. The pasted node id form below is still drawn.
  if (data.Pending) {
    h.Open("p", {Attr("class", "notice")})
        .Text("The agent doesn't trust this server yet. Check and trust its certificate on the ");
    h.Elem("a", {Attr("href", page), Attr("target", "_blank"), Attr("rel", "noopener")}, "connection's page");
    h.Text(", then come back to the mapping.").Close("p");
  } else if (data.Rejected) {
    h.Open("p", {Attr("class", "notice")}).Text("The server refused this agent's certificate. The ");
    h.Elem("a", {Attr("href", page), Attr("target", "_blank"), Attr("rel", "noopener")}, "connection's page");
    h.Text(" says how to trust it on the server.").Close("p");
  } else {
    h.Open("p", {Attr("class", "trail")});
    // Each crumb loads its node into the drawer. The current node ends the trail in bold,
    // unlinked.
    for (const crumb& cr : data.Trail) h.Elem("a", {Attr("href", cr.Href), Attr("data-load", "1")}, cr.Label).Text(" / ");
    h.Elem("b", data.Here).Close("p");
    if (!data.BrowseError.empty()) {
      h.Elem("p", {Attr("class", "bad")}, "Can't browse yet: " + data.BrowseError + ".");
    } else if (data.Rows.empty()) {
      h.Elem("p", "Nothing under this node.");
    } else {
      h.Open("label").Elem("span", "Show only names with ");
      h.Void("input", {Attr("type", "search"), Attr("data-filter", "1"), Attr("placeholder", "part of a name, like count"),
                       Attr("spellcheck", "false")});
      h.Close("label");
      h.Open("table").Open("thead").Open("tr");
      h.Elem("th", "Name").Elem("th", "Type").Elem("th", "Value");
      h.Close("tr").Close("thead").Open("tbody");
      for (const browseRow& r : data.Rows) {
        // Variables can be picked. Other rows are shown as folders, with a drawer link only when
        // they have an Href, and carry data-name for the filter input.
        if (r.Variable) {
          drawNamedRow(h, {.Key = r.Node, .Name = r.Name, .Type = r.Type, .Fit = fitFor(d.Slot, r.Type)}, r.Value);
          continue;
        }
        h.Open("tr", {Attr("data-name", r.Name)}).Open("td");
        if (r.Href) {
          h.Elem("a", {Attr("href", *r.Href), Attr("data-load", "1")}, r.Name);
        } else {
          h.Text(r.Name);
        }
        h.Close("td").Elem("td", "folder").Elem("td", "").Close("tr");
      }
      h.Close("tbody").Close("table");
      if (data.More) {
        h.Elem("p", {Attr("class", "help")},
               "This node has more children than the list shows. Paste the node id below to read one that isn't "
               "shown.");
      }
    }
  }
  // Always drawn. folderFields keeps the current position, so reading a pasted node id stays in
  // this folder.
  openDrawerForm(h);
  folderFields(h, q);
  h.Open("div", {Attr("class", "actions")});
  labeledInput(h, "Or paste a node id ", "one", q.One, "");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div").Close("form");
  drawOneRow(h, d, q.One, data.OneType, data.OneValue, data.OneError);
  h.Close("div");
}

// The empty dialog shell that the drawer's script fills: fragments load into the body, and the
// picked box, key, decode options and fit hint start hidden. data-page and data-find come from the
// same table showPick uses, so the label matches the picker served.
void drawPicker(Html& h, const std::string& pick_for, const Connection& conn) {
  h.Open("dialog", {Attr("id", "picker"), Attr("class", "picker"), Attr("aria-labelledby", "picker-title"),
                    Attr("data-conn", conn.ID), Attr("data-kind", conn.Type), Attr("data-page", pageOf(conn)),
                    Attr("data-find", pickPageOf(conn).find), Attr("data-for", pick_for)});
  h.Open("div", {Attr("class", "picker-head")});
  h.Elem("p", {Attr("class", "label"), Attr("data-f", "for")}, pick_for);
  h.Elem("button", {Attr("type", "button"), Attr("data-close", "1")}, "Close");
  h.Close("div");
  h.Elem("h2", {Attr("id", "picker-title")}, conn.Name);
  h.Elem("p", {Attr("data-f", "state"), Attr("role", "status")}, "");
  h.Elem("div", {Attr("data-f", "body")}, "");
  h.Open("div", {Attr("class", "picked box"), Attr("data-f", "picked"), Attr::Flag("hidden")});
  h.Open("p").Elem("b", {Attr("data-f", "name")}, "").Text(" ");
  h.Elem("code", {Attr("data-f", "key"), Attr::Flag("hidden")}, "").Close("p");
  h.Open("dl");
  h.Elem("dt", "Type").Elem("dd", {Attr("data-f", "type")}, "");
  h.Elem("dt", "Value").Elem("dd", {Attr("data-f", "value")}, "");
  h.Elem("dt", "Changed").Elem("dd", {Attr("data-f", "changed")}, "");
  h.Close("dl");
  h.Open("div", {Attr("class", "actions"), Attr("data-f", "decode"), Attr::Flag("hidden")});
  h.Open("label").Elem("span", "Read it as ");
  h.Elem("select", {Attr("data-f", "readas"), Attr("aria-label", "Read it as")}, "");
  h.Close("label");
  h.Open("label", {Attr("class", "check")});
  h.Void("input", {Attr("type", "checkbox"), Attr("data-f", "low")});
  h.Text(" Low word first").Close("label");
  h.Close("div");
  h.Elem("p", {Attr("data-f", "fit"), Attr::Flag("hidden")}, "");
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "button"), Attr("data-f", "use")}, "Use");
  h.Elem("button", {Attr("type", "button"), Attr("data-close", "1")}, "Cancel");
  h.Close("div").Close("div");
  h.Close("dialog");
}

// The agent is captured by reference, so it must outlive the routes.
void addPickPage(Router& routes, Agent& agent) {
  routes.Get("/pick", [&agent](const PageRequest& req, httplib::Response& res) { showPick(agent, req, res); });
}

}  // namespace tallywick
