/*
 * Serves a machine's mapping page, which maps a connection's values to the machine's status rules,
 * counts, part number and metrics. A saved Mapping becomes string rows through formFromMapping,
 * posted rows are read back by readMappingForm, and mappingForm::mapping checks them into a
 * Mapping, stopping at the first error. When a save is refused, numberRuleByRow renumbers the
 * agent's rule errors to the page's rows and mappingErrorRow picks the row the error is drawn
 * under. MappingPage::mappingDataFor builds the page record: it evaluates the saved mapping
 * against the reader's latest round for the "Now" preview, then lets chooseConnection set the
 * form. The events route streams that same preview as JSON.
 */
#include "setup_page/pages/mapping.h"

#include "core/format.h"
#include "core/text.h"
#include "link/reading.h"
#include "setup_page/html/describe.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "setup_page/pages/confirm_steps.h"
#include "setup_page/pages/pick.h"
#include <httplib.h>
#include "setup_page/server/live_stream.h"
#include "sources/evaluate.h"

namespace tallywick {
namespace {

// When no listed option has this value, the raw status text is shown as it is.
std::string statusLabel(const std::string& status) {
  for (const option& o : statuses()) {
    if (o.Value == status) return o.Label;
  }
  return status;
}

// A blank rule row defaults to a bool in the discrete area tested "on"; a blank metric row
// defaults to a uint16 holding register with scale "1".
ruleForm emptyRule() { return {.Point = {.Area = "discrete", .Type = "bool"}, .Test = "on"}; }
metricForm emptyMetric() { return {.Point = {.Area = "holding", .Type = "uint16"}, .Scale = "1"}; }

// The rule number of "status rule N: ...", or 0.
size_t ruleNumber(const std::string& error) {
  // For "status rule 3: no such tag", the text between the prefix and the first colon is "3",
  // giving 3. A zero or a non-number gives 0, which callers read as "not about a rule".
  constexpr std::string_view kStart = "status rule ";
  if (!error.starts_with(kStart)) return 0;
  const size_t colon = error.find(':');
  if (colon == std::string::npos) return 0;
  auto n = decimalInteger(std::string_view(error).substr(kStart.size(), colon - kStart.size()));
  return n && *n > 0 ? static_cast<size_t>(*n) : 0;
}

// A line under the row an error is about.
void rowError(Html& h, const mappingData& data, const std::string& row) {
  // Only the row whose name equals ErrorRow gets the line, so an error appears under at most one
  // row.
  if (data.Error.empty() || data.ErrorRow != row) return;
  h.Open("tr", {Attr("class", "field-error")});
  h.Elem("td", {Attr("colspan", "8"), Attr("class", "bad")}, data.Error);
  h.Close("tr");
}

// Prefixes are zero-based: the first rule row's fields are rule0.test, rule0.value and so on.
// readMappingForm reads them back under the same names, and mappingErrorRow returns these same
// strings.
std::string rulePrefix(size_t i) { return "rule" + std::to_string(i); }
std::string metricPrefix(size_t i) { return "metric" + std::to_string(i); }

void hidden(Html& h, StaticText name, const std::string& value) {
  h.Void("input", {Attr("type", "hidden"), Attr("name", name.view()), Attr("value", value)});
}

// An empty hint adds no placeholder, and a max_length of 0 adds no maxlength attribute.
void textInput(Html& h, const std::string& name, const std::string& value, std::string_view label,
               std::string_view hint = {}, int max_length = 0) {
  h.Void("input", {Attr("name", name), Attr("value", value), Attr("aria-label", label),
                   Attr::If(!hint.empty(), Attr("placeholder", hint)),
                   Attr::If(max_length > 0, Attr("maxlength", std::to_string(max_length)))});
}

void drawPreview(Html& h, const pageData& d, const mappingData& data) {
  const previewLive& p = data.Preview;
  h.Open("section", {Attr("aria-label", "Now")});
  h.Elem("h2", "Now");
  drawPreviewRows(h, p.State, p.StateOK, p.Rows);
  h.Elem("p", {Attr("class", "label")}, "The ping it sends now");
  h.Elem("pre", {Attr("id", "ping")}, p.Ping);
  drawProblems(h, p.Problems);
  // CountsAside is set by mappingDataFor when the machine's plan has no metrics.
  if (data.CountsAside) {
    h.Elem("p", {Attr("class", "notice")},
           "This plant's plan uses the status only. Counts and metrics are kept here, but " + d.Product +
               " ignores them until the plant moves to a plan with metrics.");
  }
  h.Close("section");
}

std::string kindHelp(const std::string& kind) { return std::string(connectionTypeOrFirst(kind).mappingHelp); }

// A GET form kept apart from the save form. Switching reloads /mapping with the machine and the
// chosen connection in the query. showMapping passes that connection to chooseConnection as
// `asked`, and nothing is saved.
void drawSwitch(Html& h, const mappingData& data) {
  h.Open("form", {Attr("id", "switch"), Attr("method", "get"), Attr("action", Url("/mapping"))});
  hidden(h, "machine", data.Machine.ID);
  std::vector<option> choices;
  for (const auto& c : data.Connections) choices.push_back({c.ID, c.Name + " (" + typeName(c.Type) + ")"});
  h.Open("label").Elem("span", "Reads from ");
  drawSelect(h, sel("connection", "Reads from", choices, data.Form.Connection, ""));
  h.Close("label");
  h.Text(" ").Elem("button", {Attr("type", "submit"), Attr("id", "switch-button")}, "Switch");
  h.Close("form");
  h.Open("p", {Attr("class", "help")}).Text(kindHelp(data.Kind));
  // The link to the connection's read-data page is drawn only when the form has a connection.
  if (!data.Form.Connection.empty()) {
    h.Text(" ").Elem("a",
                     {Attr("href", Url("/connection").Query("id", data.Form.Connection)),
                      Attr("target", "_blank"), Attr("rel", "noopener")},
                     "Open its read-data page");
  }
  h.Close("p");
}

void drawStatus(Html& h, const mappingData& data) {
  h.Elem("h2", "Status");
  h.Elem("p", {Attr("class", "help")},
         "Rules are tried top to bottom and the first that matches sets the status. Leave the " +
             fieldword(data.Kind) +
             " empty on rows you don't need. True counts as 1 and false as 0. When a rule cannot be read no "
             "status is sent rather than a guess.");
  h.Open("table").Open("thead").Open("tr").Elem("th", "#");
  drawPointHeads(h, data.Kind);
  h.Elem("th", "Test").Elem("th", "Value").Elem("th", "Status").Close("tr").Close("thead").Open("tbody");
  // Rows are shown numbered from 1, the same numbers that mapping() and numberRuleByRow put into
  // "status rule N" errors.
  for (size_t i = 0; i < data.Form.Rules.size(); i++) {
    const ruleForm& r = data.Form.Rules[i];
    const std::string prefix = rulePrefix(i);
    h.Open("tr").Elem("td", std::to_string(i + 1));
    drawPointCells(h, {data.Kind, prefix, areas(), types(), r.Point, "rule", "status rule " + std::to_string(i + 1)});
    h.Open("td");
    drawSelect(h, sel(prefix + ".test", "Test", tests(), r.Test, ""));
    h.Close("td").Open("td");
    textInput(h, prefix + ".value", r.Value, "Value to compare with");
    h.Close("td").Open("td");
    drawSelect(h, sel(prefix + ".status", "Status", statuses(), r.Status, ""));
    h.Close("td").Close("tr");
    rowError(h, data, prefix);
  }
  h.Close("tbody").Close("table");
  h.Open("label").Elem("span", "Otherwise ");
  drawSelect(
      h, sel("otherwise", "Status when no rule matches", statuses(), data.Form.Otherwise, "Send no status"));
  h.Close("label");
  // The "otherwise" error has no table row, so it is drawn as a paragraph under the select.
  if (!data.Error.empty() && data.ErrorRow == "otherwise")
    h.Elem("p", {Attr("class", "bad field-error")}, data.Error);
}

void drawCounts(Html& h, const mappingData& data) {
  h.Elem("h2", "Counts");
  std::string help =
      "Running totals from the machine's own counters, as whole numbers; leave them empty when there are none.";
  // Only named connections have a part number row.
  if (named(data.Kind)) {
    help += " The part number is the text of a node (OPC UA), a STRING tag (ControlLogix) or a STRING such as "
            "DB10.STRING20 (S7), holding the program or job running now.";
  }
  h.Elem("p", {Attr("class", "help")}, help);
  h.Open("table").Open("thead").Open("tr").Elem("th", "Field");
  drawPointHeads(h, data.Kind);
  h.Close("tr").Close("thead").Open("tbody");
  h.Open("tr").Elem("td", "Cycles");
  drawPointCells(h, {data.Kind, "cycles", registers(), counters(), data.Form.Cycles, "count", "cycles"});
  h.Close("tr");
  rowError(h, data, "cycles");
  h.Open("tr").Elem("td", "Bad parts");
  drawPointCells(h, {data.Kind, "bad", registers(), counters(), data.Form.Bad, "count", "bad parts"});
  h.Close("tr");
  rowError(h, data, "bad");
  // Uses the same named() test as mapping(), which turns Part into a point only for named kinds.
  if (named(data.Kind)) {
    h.Open("tr").Elem("td", "Part number");
    drawPointCells(h, {data.Kind, "part", registers(), counters(), data.Form.Part, "part", "the part number"});
    h.Close("tr");
    rowError(h, data, "part");
  }
  h.Close("tbody").Close("table");
}

void drawMetrics(Html& h, const mappingData& data) {
  h.Elem("h2", "Metrics");
  h.Elem("p", {Attr("class", "help")},
         "Each metric is sent as value × scale + offset. Names use lowercase letters, digits and _, like "
         "spindle_load. To add more rows, save and come back.");
  h.Open("table").Open("thead").Open("tr").Elem("th", "Name");
  drawPointHeads(h, data.Kind);
  h.Elem("th", "Scale").Elem("th", "Offset").Close("tr").Close("thead").Open("tbody");
  // pad() keeps the number of rows at or below kMaxMetricRows. New rows need a save because only
  // the drawn rows are posted.
  for (size_t i = 0; i < data.Form.Metrics.size(); i++) {
    const metricForm& m = data.Form.Metrics[i];
    const std::string prefix = metricPrefix(i);
    h.Open("tr").Open("td");
    textInput(h, prefix + ".name", m.Name, "Name", "", 40);
    h.Close("td");
    drawPointCells(h, {data.Kind, prefix, areas(), types(), m.Point, "metric", "", prefix + ".name"});
    h.Open("td");
    textInput(h, prefix + ".scale", m.Scale, "Scale");
    h.Close("td").Open("td");
    textInput(h, prefix + ".offset", m.Offset, "Offset");
    h.Close("td").Close("tr");
    rowError(h, data, prefix);
  }
  h.Close("tbody").Close("table");
}

}  // namespace

// Matching goes by the error text's opening words, so these prefixes must stay in step with the
// messages from mapping() and the agent. Rule number n is one-based and gives "rule{n-1}": "status
// rule 2: ..." gives "rule1". A number past the form's rule rows gives "", which means the error
// is about the whole mapping.
std::string mappingErrorRow(const mappingForm& f, const std::string& error) {
  if (size_t n = ruleNumber(error)) return n <= f.Rules.size() ? "rule" + std::to_string(n - 1) : "";
  if (error.starts_with("Cycles:")) return "cycles";
  if (error.starts_with("Bad parts:")) return "bad";
  if (error.starts_with("Part number:") || error.starts_with("part number:")) return "part";
  if (error == "pick the status for when no rule matches") return "otherwise";
  // Counts rows that carry the name in a "listed twice" error, so the error lands under the second
  // such row.
  int seen = 0;
  for (size_t i = 0; i < f.Metrics.size(); i++) {
    const metricForm& m = f.Metrics[i];
    // Fully blank rows are skipped just as mapping() skips them, and the label is built the same
    // way, so the texts compare equal.
    if (m.Name.empty() && m.Point.empty()) continue;
    const std::string label = m.Name.empty() ? std::string("a metric with no name") : m.Name;
    if (error.starts_with("metric " + label + ":")) return metricPrefix(i);
    // Also matches errors that give the name in its quoted form.
    if (!m.Name.empty() && error.starts_with(Sprintf("metric %q:", m.Name))) return metricPrefix(i);
    // A repeated name: the second row that has it.
    if (!m.Name.empty() && error == Sprintf("metric %q is listed twice", m.Name) && ++seen == 2) {
      return metricPrefix(i);
    }
  }
  return "";
}

// Example: rows 1 and 2 are blank and rows 3 and 6 are filled. The agent's "status rule 2: x"
// means the second filled rule, which the loop reaches at row 6, giving "status rule 6: x". The
// text from the first colon on is kept.
std::string numberRuleByRow(const mappingForm& f, const std::string& error) {
  const size_t n = ruleNumber(error);
  // Errors not about a rule pass through unchanged. So does a rule number higher than the number
  // of filled rows.
  if (n == 0) return error;
  size_t filled = 0;
  for (size_t row = 0; row < f.Rules.size(); row++) {
    if (f.Rules[row].Point.empty()) continue;
    if (++filled == n) {
      return Sprintf("status rule %d", row + 1) + error.substr(error.find(':'));
    }
  }
  return error;
}

// Rules are padded up to kRuleRows, and a longer rule list is never cut. Empty metric rows are
// added until kEmptyMetricRows have been added or the list holds kMaxMetricRows: 18 metrics get 2
// empty rows, and 20 get none.
void mappingForm::pad() {
  while (Rules.size() < kRuleRows) Rules.push_back(emptyRule());
  for (int i = 0; i < kEmptyMetricRows && Metrics.size() < kMaxMetricRows; i++)
    Metrics.push_back(emptyMetric());
}

mappingForm formFromMapping(const std::optional<Mapping>& m) {
  mappingForm f;
  if (!m) {
    // With nothing saved, all three count rows start from an empty point.
    f.Cycles = f.Bad = f.Part = formFromPoint(std::nullopt);
    f.pad();
    return f;
  }
  f.Connection = m->Connection;
  f.Otherwise = m->Otherwise;
  for (const Rule& r : m->Rules) {
    // The compare value means something only for eq and ne. Other tests show an empty Value, and
    // mapping() parses Value only for those two tests.
    const bool compares = r.Test == "eq" || r.Test == "ne";
    f.Rules.push_back({formFromPoint(r.Point), r.Test, compares ? NumberText(r.Value) : "", r.Status});
  }
  f.Cycles = formFromPoint(m->Cycles);
  f.Bad = formFromPoint(m->Bad);
  f.Part = formFromPoint(m->Part);
  for (const Metric& x : m->Metrics) {
    // An offset of 0 is shown as an empty field. mapping() reads an offset with 0 as number's
    // default.
    f.Metrics.push_back(
        {x.Name, formFromPoint(x.Point), NumberText(x.Scale), x.Offset != 0 ? NumberText(x.Offset) : ""});
  }
  f.pad();
  return f;
}

// All kRuleRows rule rows are read whether or not they are empty. Metric rows are read until the
// first index with no posted name field, up to kMaxMetricRows. A posted but empty name still adds
// a row, and names are trimmed.
mappingForm readMappingForm(const Values& posted) {
  mappingForm f;
  f.Connection = posted.Get("connection");
  f.Otherwise = posted.Get("otherwise");
  f.Cycles = readPointForm(posted, "cycles");
  f.Bad = readPointForm(posted, "bad");
  f.Part = readPointForm(posted, "part");
  for (size_t i = 0; i < kRuleRows; i++) {
    const std::string p = rulePrefix(i);
    f.Rules.push_back({readPointForm(posted, p), posted.Get(p + ".test"), posted.Get(p + ".value"),
                       posted.Get(p + ".status")});
  }
  for (size_t i = 0; i < kMaxMetricRows; i++) {
    const std::string p = metricPrefix(i);
    auto name = posted.Find(p + ".name");
    if (!name) break;
    f.Metrics.push_back({std::string(TrimSpace(*name)), readPointForm(posted, p), posted.Get(p + ".scale"),
                         posted.Get(p + ".offset")});
  }
  return f;
}

Result<Mapping> mappingForm::mapping(const std::string& kind) const {
  Mapping m;
  m.Connection = Connection;
  m.Otherwise = Otherwise;
  // Rows are numbered by their index, including skipped empty rows, so errors made here already
  // match the page's numbering. numberRuleByRow is needed only for the agent's errors.
  for (size_t i = 0; i < Rules.size(); i++) {
    const ruleForm& r = Rules[i];
    const size_t n = i + 1;
    if (r.Point.empty()) continue;
    auto p = r.Point.point(kind);
    if (!p.ok()) return Errorf("status rule %d: %w", n, p.error());
    Rule rule{.Point = *p, .Test = r.Test, .Status = r.Status};
    if (r.Test == "eq" || r.Test == "ne") {
      auto v = number(r.Value, 0);
      // An empty value is refused explicitly, even though number is given a default.
      if (TrimSpace(r.Value).empty() || !v.ok())
        return Errorf("status rule %d: give the value to compare with", n);
      rule.Value = *v;
    }
    m.Rules.push_back(std::move(rule));
  }
  // Each Count binds a form to the Mapping field it fills by reference, so the loop writes
  // straight into m.
  struct Count {
    const pointForm& form;
    std::optional<Point>& out;
    std::string_view label;
  };
  std::vector<Count> counts = {{Cycles, m.Cycles, "Cycles"}, {Bad, m.Bad, "Bad parts"}};
  // A Modbus register holds no text.
  if (named(kind)) counts.push_back({Part, m.Part, "Part number"});
  for (const Count& c : counts) {
    // An empty count row leaves its optional field unset.
    if (c.form.empty()) continue;
    auto p = c.form.point(kind);
    if (!p.ok()) return Errorf("%s: %w", c.label, p.error());
    c.out = *p;
  }
  for (const metricForm& x : Metrics) {
    // A fully blank row is skipped. A row with a point but no name is labelled "a metric with no
    // name" in its errors.
    if (x.Name.empty() && x.Point.empty()) continue;
    const std::string label = x.Name.empty() ? std::string("a metric with no name") : x.Name;
    if (HasControl(x.Name)) {
      return Errorf("metric %s: its name can't hold line breaks, tabs or other control characters", Quote(x.Name));
    }
    if (x.Point.empty()) return Errorf("metric %s: give its address or node id", label);
    auto p = x.Point.point(kind);
    if (!p.ok()) return Errorf("metric %s: %w", label, p.error());
    // An empty scale is read with 1 as its default, and an empty offset with 0.
    auto scale = number(x.Scale, 1);
    if (!scale.ok()) return Errorf("metric %s: the scale must be a number", label);
    auto offset = number(x.Offset, 0);
    if (!offset.ok()) return Errorf("metric %s: the offset must be a number", label);
    m.Metrics.push_back({x.Name, *p, *scale, *offset});
  }
  return m;
}

// Rows come in a fixed order: one per rule, then Cycles, Bad parts and Part number where both a
// point and a value exist, then one per metric. Rules or metrics past the evaluation's value lists
// show kNoValue.
previewLive previewFrom(const Mapping& m, const Evaluation& e, std::pair<std::string, bool> state) {
  previewLive p;
  p.Problems = e.Problems;
  std::tie(p.State, p.StateOK) = std::move(state);
  for (size_t i = 0; i < m.Rules.size(); i++) {
    previewRow row{Sprintf("Rule %d: %s", i + 1, statusLabel(m.Rules[i].Status)), m.Rules[i].Point.String()};
    row.Now = i < e.RuleValues.size() ? valueText(e.RuleValues[i]) : kNoValue;
    // Matched is a one-based rule number, so Matched 2 marks row i = 1. A 0 marks no row, since i
    // + 1 is never 0.
    if (static_cast<size_t>(e.Matched) == i + 1) {
      row.Match = true;
      row.Now += " ← matches";
    }
    p.Rows.push_back(std::move(row));
  }
  const std::tuple<const std::optional<Point>&, const std::optional<Value>&, const char*> counts[] = {
      {m.Cycles, e.Cycles, "Cycles"}, {m.Bad, e.Bad, "Bad parts"}, {m.Part, e.Part, "Part number"}};
  for (const auto& [point, value, label] : counts) {
    if (point && value) p.Rows.push_back({label, point->String(), valueText(*value)});
  }
  for (size_t i = 0; i < m.Metrics.size(); i++) {
    p.Rows.push_back({m.Metrics[i].Name, m.Metrics[i].Point.String(),
                      i < e.Metrics.size() ? valueText(e.Metrics[i]) : kNoValue});
  }
  // The ping text is the reading's JSON indented by two spaces. If encoding fails, the preview
  // shows "{}".
  Json body = ReadingJson(e.Reading);
  body.erase("at");  // the service stamps what the preview shows when it is sent
  auto text = EncodeJson(body, 2);
  p.Ping = text.ok() ? *text : "{}";
  return p;
}

Json previewJson(const previewLive& p) {
  return previewRecord(p.State, p.StateOK, p.Rows, "ping", p.Ping, p.Problems);
}

// Example: the mapping is saved on A of type X. Asking for B of type X keeps the saved points with
// Connection set to B, while asking for C of type Y starts an empty form for C. The find lambda
// never matches an empty id.
void chooseConnection(mappingData& d, const std::optional<Mapping>& saved, const std::string& asked) {
  auto find = [&](const std::string& id) -> const Connection* {
    for (const auto& c : d.Connections) {
      if (!id.empty() && c.ID == id) return &c;
    }
    return nullptr;
  };
  d.Form = formFromMapping(saved);
  const Connection* savedConn = saved ? find(saved->Connection) : nullptr;
  const Connection* target = find(asked);
  if (!target) target = savedConn;
  if (!target && !d.Connections.empty()) target = &d.Connections.front();
  // With no connections at all, the saved form and the default Kind are left as they are.
  if (!target) return;
  d.Kind = target->Type;
  if (!savedConn || savedConn->Type != target->Type) d.Form = formFromMapping(std::nullopt);
  d.Form.Connection = target->ID;
}

void drawMapping(Html& h, const pageData& d, const mappingData& data) {
  Url live = Url("/mapping/events").Query("machine", data.Machine.ID);
  // The events URL, the preview's row count and whether a mapping is saved are put on the outer
  // div as data attributes.
  h.Open("div", {Attr("id", "mapping"), Attr("data-live", live.text()),
                 Attr("data-rows", std::to_string(data.Preview.Rows.size())),
                 Attr("data-saved", data.Saved ? "1" : "")});
  h.Open("section");
  h.Elem("p", {Attr("class", "label")},
         data.Saved ? "Machine · reads from " + data.ConnectionName : std::string("Machine"));
  h.Elem("h1", data.Machine.Name);
  h.Elem(
      "p", {Attr("class", "help")},
      "Map values of a connection to this machine's status, counts and metrics. Each ping carries what the "
      "mapping reads, and a status change is sent at once. While the connection cannot be read the machine "
      "sends nothing, so " +
          d.Product + " shows no signal rather than an old status.");
  // Without connections the page stops after the heading, closing both the section and the outer
  // div.
  if (data.Connections.empty()) {
    h.Open("p").Text("Add a connection first, on the ");
    h.Elem("a", {Attr("href", Url("/connections"))}, "Connections page").Text(".").Close("p");
    h.Close("section").Close("div");
    return;
  }
  h.Close("section");
  if (data.Saved) drawPreview(h, d, data);
  // The error paragraph is always drawn and only hidden when there is no error, so an element with
  // id "error" is on every page.
  h.Elem("p",
         {Attr("id", "error"), Attr("class", "notice"), Attr("role", "alert"),
          Attr::Flag("hidden", data.Error.empty())},
         data.Error);
  h.Open("section");
  drawSwitch(h, data);
  h.Open("form", {Attr("method", "post"), Attr("action", Url("/mapping/save"))});
  csrfField(h, d.CSRF);
  hidden(h, "machine", data.Machine.ID);
  // Carries the connection chosen by the switch form into the save post, where readMappingForm
  // reads it.
  hidden(h, "connection", data.Form.Connection);
  drawStatus(h, data);
  drawCounts(h, data);
  drawMetrics(h, data);
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "submit")}, "Save");
  h.Text(" ").Elem("a", {Attr("href", Url("/"))}, "Cancel");
  h.Close("div").Close("form").Close("section");
  if (data.Saved) {
    confirmButton(h, stopReadingStep(d, data.Machine), d.CSRF);
  }
  // The picker is drawn only for the connection the form is for.
  for (const Connection& c : data.Connections) {
    if (c.ID == data.Form.Connection) drawPicker(h, data.PickFor, c);
  }
  h.Close("div");
  h.InlineScript(d.Nonce, assets::kPreviewJs);
  h.InlineScript(d.Nonce, assets::kPickJs);
}

namespace {

// Takes the reader's latest round once and evaluates every point against that same round, so all
// rows of one preview come from a single read.
previewLive previewOf(const Mapping& m, Reader& reader, const Connection& c) {
  std::shared_ptr<const RoundData> data = reader.Latest();
  Evaluation e = evaluate(m, [&](const Point& p) { return reader.ValueIn(*data, p); });
  return previewFrom(m, e, readerText(c.PollMS, reader.State()));
}

// The handlers of a machine's mapping page.
class MappingPage {
 public:
  MappingPage(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  // The page's record for a machine; `asked` is the connection the form is
  // for.
  mappingData mappingDataFor(const MachineView& machine, const std::string& asked) {
    mappingData data;
    data.Machine = machine;
    data.PickFor = machine.Name;
    data.Connections = agent_.Sources().Connections;
    // The passwords are cleared on this page's copy of the connection list before anything is
    // drawn from it.
    for (auto& c : data.Connections) c.Password.clear();
    // CountsAside is true only when the machine has a plan and that plan's Metrics is false. With
    // no plan it stays false.
    data.CountsAside = machine.Plan && !machine.Plan->Metrics;
    Agent::MappingLookup saved = agent_.Mapping(machine.ID);
    const Connection* conn = nullptr;
    for (const auto& c : data.Connections) {
      if (saved.mapping && c.ID == saved.mapping->Connection) conn = &c;
    }
    // A mapping counts as saved only when its connection still exists and it has a reader.
    // Otherwise no preview is drawn, though chooseConnection still loads the saved form.
    if (saved.mapping && conn && saved.reader) {
      data.Saved = true;
      data.ConnectionName = conn->Name;
      data.Preview = previewOf(*saved.mapping, *saved.reader, *conn);
    }
    // This runs last, because it replaces Form and sets Kind.
    chooseConnection(data, saved.mapping, asked);
    return data;
  }

  void renderMapping(httplib::Response& res, int status, pageData d, mappingData data) {
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawMapping(h, p, data); });
  }

  void showMapping(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("mapping");
    auto machine = findMachine(d, req.form.query.Get("machine"));
    if (!machine) {
      redirectHome(res);
      return;
    }
    if (auto reader = agent_.Mapping(machine->ID).reader) {
      // When the machine has a reader, the handler waits up to kFreshWait for a fresh round. If
      // waitReader returns false, it returns without drawing the page.
      if (!waitReader(req, *reader, kFreshWait, [&] { return reader->Fresh(); })) return;
    }
    renderMapping(res, 200, std::move(d), mappingDataFor(*machine, req.form.query.Get("connection")));
  }

  void saveMapping(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("mapping");
    auto machine = findMachine(d, req.form.PostValue("machine"));
    if (!machine) {
      redirectHome(res);
      return;
    }
    mappingForm form = readMappingForm(req.form.post);
    const Sources sources = agent_.Sources();
    const Connection* c = sources.connection(form.Connection);
    // When the posted connection is unknown, the form is still checked against the first
    // connection type.
    const std::string kind = c ? c->Type : std::string(connectionTypeOrFirst("").id);
    Error err;
    if (auto m = form.mapping(kind); !m.ok()) {
      err = m.error();
    } else if (Error e = agent_.SaveMapping(machine->ID, *m)) {
      // Only the agent's errors are renumbered; mapping() already numbers rule errors by row.
      err = Error::New(numberRuleByRow(form, e.text()));
    } else {
      redirect(res, Url("/mapping").Query("machine", machine->ID));
      return;
    }
    // On a refusal, the record is rebuilt for the posted connection and its form is replaced by
    // the posted values. Padding before ErrorRow is worked out means the error matches the same
    // rows that get drawn, and the page answers 422.
    mappingData data = mappingDataFor(*machine, form.Connection);
    form.pad();
    data.Form = std::move(form);
    data.Error = err.text();
    data.ErrorRow = mappingErrorRow(data.Form, data.Error);
    renderMapping(res, 422, std::move(d), std::move(data));
  }

  void deleteMapping(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.PostValue("machine");
    // Without a confirmed post, a known machine gets the stop-reading step to confirm instead of a
    // delete.
    if (!confirmedPost(req.form)) {
      pageData d = page_("mapping");
      if (auto m = findMachine(d, id)) return askFirst(res, d, stopReadingStep(d, *m));
    }
    // A delete error becomes the agent's notice, and the user is sent home either way.
    if (Error e = agent_.DeleteMapping(id)) agent_.setNotice(e.text());
    redirectHome(res);
  }

  void mappingEvents(const PageRequest& req, httplib::Response& res) {
    const std::string machine = req.form.query.Get("machine");
    Agent* agent = &agent_;
    // The lambda keeps only the agent pointer and the machine id, so each call looks up the
    // mapping, reader and connection afresh. It gives nullopt when any of them is gone, and the
    // inner producer holds copies of the lookup and the connection.
    streamPreview(req, res, [agent, machine]() -> std::optional<PreviewSource> {
      Agent::MappingLookup saved = agent->Mapping(machine);
      if (!saved.mapping || !saved.reader) return std::nullopt;
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(saved.mapping->Connection);
      if (!c) return std::nullopt;
      return PreviewSource{saved.reader, [saved, conn = *c] {
                             return previewJson(previewOf(*saved.mapping, *saved.reader, conn));
                           }};
    });
  }

 private:
  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

void addMappingPage(Router& routes, Agent& agent, PageDataFor page) {
  // One shared MappingPage serves all four routes.
  auto p = std::make_shared<MappingPage>(agent, std::move(page));
  routes.Get("/mapping", routeTo(p, &MappingPage::showMapping));
  routes.Post("/mapping/save", routeTo(p, &MappingPage::saveMapping));
  routes.Post("/mapping/delete", routeTo(p, &MappingPage::deleteMapping));
  routes.Get("/mapping/events", routeTo(p, &MappingPage::mappingEvents));
}

}  // namespace tallywick
