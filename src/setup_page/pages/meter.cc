/*
 * Serves a meter's mapping page, which tells the agent where a meter's running total and its rate
 * now are read, how to scale them, when the total wraps and how often to send.
 * formFromMeterMapping and readMeterForm turn a saved MeterMapping or a post into string fields,
 * and meterForm::mapping checks them, prefixing errors with "total:" or "rate:" so rowError can
 * draw them under that row. MeterPage::meterDataFor builds the page record with a live preview
 * taken from agent.previewMeter, then chooseMeterConnection picks the connection the form is for.
 * The events route streams that preview as JSON.
 */
#include "setup_page/pages/meter.h"

#include "core/format.h"
#include "core/text.h"
#include "link/reading.h"
#include "meters/meter_mapping.h"
#include "setup_page/assets.h"
#include "setup_page/html/describe.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "setup_page/pages/pick.h"
#include "setup_page/pages/confirm_steps.h"
#include <httplib.h>
#include "setup_page/server/live_stream.h"

namespace tallywick {
namespace {

void hidden(Html& h, StaticText name, const std::string& value) {
  h.Void("input", {Attr("type", "hidden"), Attr("name", name.view()), Attr("value", value)});
}

void textInput(Html& h, const std::string& name, const std::string& value, std::string_view label,
               std::string_view hint = {}) {
  h.Void("input", {Attr("name", name), Attr("value", value), Attr("aria-label", label),
                   Attr::If(!hint.empty(), Attr("placeholder", hint))});
}

// The value with the unit after it when it is a number and there is a unit.
std::string withUnit(const Value& v, const std::string& unit) {
  std::string text = valueText(v);
  // The unit is added only to a readable value; an unreadable one is shown as valueText gives it.
  if (v.OK && !unit.empty()) text += " " + unit;
  return text;
}

std::string everyText(int64_t seconds) {
  // A saved interval outside kMinMeterEvery..kMaxMeterEvery is shown as kDefaultMeterEvery, so the
  // select always has a listed value to show.
  return seconds >= kMinMeterEvery && seconds <= kMaxMeterEvery ? std::to_string(seconds)
                                                                 : std::to_string(kDefaultMeterEvery);
}

void drawPreview(Html& h, const pageData& d, const meterData& data) {
  const meterLive& p = data.Preview;
  h.Open("section", {Attr("aria-label", "Now")});
  h.Elem("h2", "Now");
  drawPreviewRows(h, p.State, p.StateOK, p.Rows);
  h.Elem("p", {Attr("class", "label")}, "The reading it sends now");
  // An empty Send shows kNothingSent instead of an empty block.
  h.Elem("pre", {Attr("id", "send")}, p.Send.empty() ? std::string(kNothingSent) : p.Send);
  drawProblems(h, p.Problems);
  if (data.Meter.NoEnergy) {
    h.Elem("p", {Attr("class", "notice")},
           "This plant's plan doesn't include energy, so " + d.Product +
               " doesn't record the readings. They start again once the plan includes it.");
  }
  h.Close("section");
}

// A GET form kept apart from the save form. Switching reloads /meter with the chosen connection in
// the query, which chooseMeterConnection takes as `asked`, and nothing is saved.
void drawSwitch(Html& h, const meterData& data) {
  h.Open("form", {Attr("id", "switch"), Attr("method", "get"), Attr("action", Url("/meter"))});
  hidden(h, "meter", data.Meter.ID);
  std::vector<option> choices;
  for (const auto& c : data.Connections) choices.push_back({c.ID, c.Name + " (" + typeName(c.Type) + ")"});
  h.Open("label").Elem("span", "Reads from ");
  drawSelect(h, sel("connection", "Reads from", choices, data.Form.Connection, ""));
  h.Close("label");
  h.Text(" ").Elem("button", {Attr("type", "submit"), Attr("id", "switch-button")}, "Switch");
  h.Close("form");
  // Until the point picker comes, the read-data page is where a value is found.
  std::string help = "Type its " + fieldword(data.Kind) +
                     " here; the connection's Read data page shows the values live.";
  // The register advice is added only for unnamed kinds.
  if (!named(data.Kind)) {
    help +=
        " Meters often keep the total in two or four registers: pick a 32- or 64-bit type, and try low word "
        "first if the number looks wrong. Addresses count from 0: holding register 40001 is 0.";
  }
  h.Elem("p", {Attr("class", "help")}, help);
}

// A refusal about the total or the rate ("total: ..."), again under its row.
void rowError(Html& h, const meterData& data, std::string_view row) {
  // Only errors starting with "total: " or "rate: " match a row. Others, such as the send-interval
  // error, show only in the page's error paragraph.
  if (!data.Error.starts_with(std::string(row) + ": ")) return;
  h.Open("tr", {Attr("class", "field-error")});
  h.Elem("td", {Attr("colspan", "8"), Attr("class", "bad")}, data.Error);
  h.Close("tr");
}

void drawReadings(Html& h, const meterData& data) {
  const meterForm& f = data.Form;
  h.Elem("h2", "Readings");
  h.Elem("p", {Attr("class", "help")},
         "Each value is sent as value × scale. The scale turns the device's units into the meter's: a total "
         "kept in Wh is sent in kWh with a scale of 0.001, one kept in tenths of a gallon with 0.1. The total "
         "must only go up. The rate is optional.");
  h.Open("table").Open("thead").Open("tr").Elem("th", "Field");
  drawPointHeads(h, data.Kind);
  h.Elem("th", "Scale").Elem("th", "Wraps at").Close("tr").Close("thead").Open("tbody");

  h.Open("tr").Open("td").Text("Total");
  if (!data.Meter.Unit.empty()) h.Elem("div", {Attr("class", "help")}, data.Meter.Unit);
  h.Close("td");
  drawPointCells(h, {data.Kind, "total", registers(), numbers(), f.Total, "total", "the total"});
  h.Open("td");
  textInput(h, "total.scale", f.TotalScale, "Total scale");
  h.Close("td").Open("td");
  // An empty Wraps at shows the placeholder "never".
  textInput(h, "total.wraps", f.WrapsAt, "Wraps at", "never");
  h.Close("td").Close("tr");
  rowError(h, data, "total");

  h.Open("tr").Open("td").Text("Rate now");
  if (!data.Meter.RateUnit.empty()) h.Elem("div", {Attr("class", "help")}, data.Meter.RateUnit);
  h.Close("td");
  drawPointCells(h, {data.Kind, "rate", registers(), numbers(), f.Rate, "rate", "the rate now"});
  h.Open("td");
  textInput(h, "rate.scale", f.RateScale, "Rate scale");
  // The rate row has an empty Wraps at cell, since wrapping is read only for the total.
  h.Close("td").Elem("td", "").Close("tr");
  rowError(h, data, "rate");
  h.Close("tbody").Close("table");

  h.Elem("p", {Attr("class", "help")},
         "When the device's total starts again from 0 once it fills up, give the number it starts again at, "
         "as the device counts it before the scale (like 65536 or 100000000). The agent adds the wraps back so "
         "the total keeps going up. Empty means it never wraps.");
  h.Open("label");
  // The box posts "1" only when checked, and readMeterForm counts any non-empty value as checked.
  h.Void("input", {Attr("type", "checkbox"), Attr("name", "count"), Attr("value", "1"), Attr::Flag("checked", f.Count)});
  h.Text(" Count the total from the rate").Close("label");
  h.Elem("p", {Attr("class", "help")},
         "For a meter that shows only its power or flow, with no running total: the agent adds up the rate "
         "over time in the meter's unit and keeps the count on this PC. Time when the device can't be read or "
         "the PC is off is not counted. The Total row is then not read.");
  std::vector<option> every;
  // The options come from meterevery(), and the selected one is whatever f.Every holds.
  for (int s : meterevery()) every.push_back({std::to_string(s), std::to_string(s) + " seconds"});
  h.Open("label").Elem("span", "Send every ");
  drawSelect(h, sel("every", "Send every", every, f.Every, ""));
  h.Close("label");
}

}  // namespace

// Defaults come first, so a missing mapping and the parts a saved one lacks both get them: scale
// "1", a float32 rate type and the default interval. When counting from the rate, the saved total
// point is not loaded. A WrapsAt of 0 or less shows as empty.
meterForm formFromMeterMapping(const std::optional<MeterMapping>& m) {
  meterForm f;
  f.Total = formFromPoint(std::nullopt);
  f.TotalScale = "1";
  f.Rate = formFromPoint(std::nullopt);
  f.Rate.Type = "float32";
  f.RateScale = "1";
  f.Every = std::to_string(kDefaultMeterEvery);
  if (!m) return f;
  f.Connection = m->Connection;
  if (!m->CountFromRate) {
    f.Total = formFromPoint(m->Total);
    f.TotalScale = NumberText(m->TotalScale);
  }
  if (m->Rate) {
    f.Rate = formFromPoint(m->Rate);
    f.RateScale = NumberText(m->RateScale);
  }
  f.Every = everyText(m->EverySeconds);
  if (m->WrapsAt > 0) f.WrapsAt = NumberText(m->WrapsAt);
  f.Count = m->CountFromRate;
  return f;
}

// Every field is kept as posted text; all checks happen in mapping().
meterForm readMeterForm(const Values& posted) {
  meterForm f;
  f.Connection = posted.Get("connection");
  f.Total = readPointForm(posted, "total");
  f.TotalScale = posted.Get("total.scale");
  f.Rate = readPointForm(posted, "rate");
  f.RateScale = posted.Get("rate.scale");
  f.Every = posted.Get("every");
  f.WrapsAt = posted.Get("total.wraps");
  f.Count = !posted.Get("count").empty();
  return f;
}

// When Count is set, the total point, its scale and Wraps at are ignored, TotalScale is forced to
// 1, and only then is a rate required. Error texts start with "total:" or "rate:" to match the row
// they are drawn under.
Result<MeterMapping> meterForm::mapping(const std::string& kind) const {
  MeterMapping m;
  m.Connection = Connection;
  m.CountFromRate = Count;
  if (Count) {
    if (Rate.empty()) return Errorf("rate: give its %s, to count the total from it", fieldword(kind));
    m.TotalScale = 1;
  } else {
    if (Total.empty()) return Errorf("total: give its %s, or count the total from the rate", fieldword(kind));
    auto p = Total.point(kind);
    if (!p.ok()) return Errorf("total: %w", p.error());
    m.Total = *p;
    auto scale = number(TotalScale, 1);
    if (!scale.ok()) return Error::New("total: the scale must be a number");
    m.TotalScale = *scale;
    // An empty Wraps at is read with 0 as its default.
    auto wraps = number(WrapsAt, 0);
    if (!wraps.ok()) return Error::New("total: Wraps at must be a number, like 65536");
    m.WrapsAt = *wraps;
  }
  if (!Rate.empty()) {
    auto p = Rate.point(kind);
    if (!p.ok()) return Errorf("rate: %w", p.error());
    m.Rate = *p;
    auto scale = number(RateScale, 1);
    if (!scale.ok()) return Error::New("rate: the scale must be a number");
    m.RateScale = *scale;
  }
  // The interval is refused here only when it isn't a whole number after trimming; the message
  // names the range from kMinMeterEvery to kMaxMeterEvery.
  auto every = decimalInteger(TrimSpace(Every));
  if (!every) return Errorf("read every %d to %d seconds", kMinMeterEvery, kMaxMeterEvery);
  m.EverySeconds = *every;
  return m;
}

// The Total row comes first, then a Rate row only when both the evaluation and the mapping have a
// rate. A total that wrapped twice reads like "12.5 kWh (wrapped 2×)". The reading's time is
// replaced by now, truncated to seconds. If encoding fails, Send stays empty and the page shows
// kNothingSent.
meterLive meterPreviewFrom(const MeterMapping& m, const MeterEvaluation& e, std::pair<std::string, bool> state,
                           const MeterView& meter, SystemTime now) {
  meterLive p;
  p.Problems = e.Problems;
  std::tie(p.State, p.StateOK) = std::move(state);
  if (e.FromRate) {
    // When counting from the rate, an unreadable total shows kNoValue.
    p.Rows.push_back({"Total", "counted from the rate", e.Total.OK ? withUnit(e.Total, meter.Unit) : kNoValue});
  } else {
    std::string now = withUnit(e.Total, meter.Unit);
    if (e.Wraps >= 1) now += Sprintf(" (wrapped %d×)", e.Wraps);
    p.Rows.push_back({"Total", m.Total.String(), now});
  }
  if (e.Rate && m.Rate) p.Rows.push_back({"Rate", m.Rate->String(), withUnit(*e.Rate, meter.RateUnit)});
  if (e.Reading) {
    MeterReading r = *e.Reading;
    r.At = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto text = EncodeJson(MeterReadingJson(r), 2);
    if (text.ok()) p.Send = *text;
  }
  return p;
}

Json meterLiveJson(const meterLive& p) {
  return previewRecord(p.State, p.StateOK, p.Rows, "send", p.Send, p.Problems);
}

// Same choice as chooseConnection. When the type changes, the send interval survives the reset,
// since it doesn't depend on the connection's type.
void chooseMeterConnection(meterData& d, const std::optional<MeterMapping>& saved, const std::string& asked) {
  auto find = [&](const std::string& id) -> const Connection* {
    for (const auto& c : d.Connections) {
      if (!id.empty() && c.ID == id) return &c;
    }
    return nullptr;
  };
  d.Form = formFromMeterMapping(saved);
  const Connection* savedConn = saved ? find(saved->Connection) : nullptr;
  const Connection* target = find(asked);
  if (!target) target = savedConn;
  if (!target && !d.Connections.empty()) target = &d.Connections.front();
  if (!target) return;
  d.Kind = target->Type;
  if (!savedConn || savedConn->Type != target->Type) {
    const std::string every = d.Form.Every;
    d.Form = formFromMeterMapping(std::nullopt);
    d.Form.Every = every;
  }
  d.Form.Connection = target->ID;
}

void drawMeter(Html& h, const pageData& d, const meterData& data) {
  Url live = Url("/meter/events").Query("meter", data.Meter.ID);
  h.Open("div", {Attr("id", "mapping"), Attr("data-live", live.text()),
                 Attr("data-rows", std::to_string(data.Preview.Rows.size())),
                 Attr("data-saved", data.Saved ? "1" : ""), Attr("data-nothing", kNothingSent)});
  h.Open("section");
  std::string label = utility(data.Meter.Utility) + " meter";
  if (data.Saved) label += " · reads from " + data.ConnectionName;
  h.Elem("p", {Attr("class", "label")}, label);
  h.Elem("h1", data.Meter.Name);
  // With no unit set, the help says "its units"; a rate unit is added after "and".
  std::string units = data.Meter.Unit.empty() ? std::string("its units") : data.Meter.Unit;
  if (!data.Meter.RateUnit.empty()) units += " and " + data.Meter.RateUnit;
  h.Elem("p", {Attr("class", "help")},
         "Map where this meter's running total is read, and its rate now if the device has one. The agent "
         "reads them every few seconds and sends them to " +
             d.Product + " in the meter's units (" + units + ", as set in " + d.Product +
             "), which works out usage, demand and cost. While the connection can't be read nothing is sent; "
             "readings resume once it can.");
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
  h.Elem("p",
         {Attr("id", "error"), Attr("class", "notice"), Attr("role", "alert"),
          Attr::Flag("hidden", data.Error.empty())},
         data.Error);
  h.Open("section");
  drawSwitch(h, data);
  h.Open("form", {Attr("method", "post"), Attr("action", Url("/meter/save"))});
  csrfField(h, d.CSRF);
  hidden(h, "meter", data.Meter.ID);
  hidden(h, "connection", data.Form.Connection);
  drawReadings(h, data);
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "submit")}, "Save");
  h.Text(" ").Elem("a", {Attr("href", Url("/"))}, "Cancel");
  h.Close("div").Close("form").Close("section");
  if (data.Saved) {
    confirmButton(h, stopReadingMeterStep(d, data.Meter), d.CSRF);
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

meterLive meterPreviewOf(Agent& agent, const MeterMapping& m, const std::shared_ptr<Reader>& reader,
                         const Connection& c, const MeterView& meter) {
  // The meter is evaluated through the agent with its id, and the reading time is taken from the
  // system clock at this call.
  MeterEvaluation e = agent.previewMeter(meter.ID, m, reader);
  return meterPreviewFrom(m, e, readerText(c.PollMS, reader->State()), meter, SystemNow());
}

// The handlers of a meter's mapping page.
class MeterPage {
 public:
  MeterPage(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  meterData meterDataFor(const MeterView& meter, const std::string& asked) {
    meterData data;
    data.Meter = meter;
    data.PickFor = meter.Name;
    data.Connections = agent_.Sources().Connections;
    // The passwords are cleared on this page's copy of the connection list before anything is
    // drawn from it.
    for (auto& c : data.Connections) c.Password.clear();
    Agent::MeterMappingLookup saved = agent_.MeterMapping(meter.ID);
    const Connection* conn = nullptr;
    for (const auto& c : data.Connections) {
      if (saved.mapping && c.ID == saved.mapping->Connection) conn = &c;
    }
    // A mapping counts as saved only when its connection still exists and it has a reader; only
    // then is a preview taken.
    if (saved.mapping && conn && saved.reader) {
      data.Saved = true;
      data.ConnectionName = conn->Name;
      data.Preview = meterPreviewOf(agent_, *saved.mapping, saved.reader, *conn, meter);
    }
    chooseMeterConnection(data, saved.mapping, asked);
    return data;
  }

  void renderMeter(httplib::Response& res, int status, pageData d, meterData data) {
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawMeter(h, p, data); });
  }

  void showMeter(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("meter");
    auto meter = findMeter(d, req.form.query.Get("meter"));
    if (!meter) {
      redirectHome(res);
      return;
    }
    if (auto reader = agent_.MeterMapping(meter->ID).reader) {
      // When the meter has a reader, the handler waits up to kFreshWait for a fresh round. If
      // waitReader returns false, it returns without drawing the page.
      if (!waitReader(req, *reader, kFreshWait, [&] { return reader->Fresh(); })) return;
    }
    renderMeter(res, 200, std::move(d), meterDataFor(*meter, req.form.query.Get("connection")));
  }

  void saveMeter(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("meter");
    auto meter = findMeter(d, req.form.PostValue("meter"));
    if (!meter) {
      redirectHome(res);
      return;
    }
    meterForm form = readMeterForm(req.form.post);
    const Sources sources = agent_.Sources();
    const Connection* c = sources.connection(form.Connection);
    // When the posted connection is unknown, the form is still checked against the first
    // connection type.
    const std::string kind = c ? c->Type : std::string(connectionTypeOrFirst("").id);
    Error err;
    if (auto m = form.mapping(kind); !m.ok()) {
      err = m.error();
    } else if (Error e = agent_.SaveMeterMapping(meter->ID, *m)) {
      // The agent's error is shown as it is; a meter has no numbered rows to renumber.
      err = e;
    } else {
      // A 303 has the browser load the meter page with a GET after a successful save.
      res.set_redirect(Url("/meter").Query("meter", meter->ID).text(), 303);
      return;
    }
    // On a refusal, the record is rebuilt for the posted connection, the posted form replaces the
    // chosen one, and the page answers 422.
    meterData data = meterDataFor(*meter, form.Connection);
    data.Form = std::move(form);
    data.Error = err.text();
    renderMeter(res, 422, std::move(d), std::move(data));
  }

  void deleteMeter(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.PostValue("meter");
    // Without a confirmed post, a known meter gets the stop-reading step to confirm instead of a
    // delete.
    if (!confirmedPost(req.form)) {
      pageData d = page_("meter");
      if (auto m = findMeter(d, id)) return askFirst(res, d, stopReadingMeterStep(d, *m));
    }
    // A delete error becomes the agent's notice, and the user is sent home either way.
    if (Error e = agent_.DeleteMeterMapping(id)) agent_.setNotice(e.text());
    redirectHome(res);
  }

  void meterEvents(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("meter");
    Agent* agent = &agent_;
    // Each call looks up the mapping, the meter in the agent's snapshot, and the connection
    // afresh, giving nullopt when any of them is gone. The producer holds copies of the lookup,
    // the connection and the meter.
    streamPreview(req, res, [agent, id]() -> std::optional<PreviewSource> {
      Agent::MeterMappingLookup saved = agent->MeterMapping(id);
      if (!saved.mapping || !saved.reader) return std::nullopt;
      auto meter = findMeter(agent->Snapshot(), id);
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(saved.mapping->Connection);
      if (!meter || !c) return std::nullopt;
      return PreviewSource{saved.reader, [agent, saved, conn = *c, meter = *meter] {
                             return meterLiveJson(meterPreviewOf(*agent, *saved.mapping, saved.reader, conn, meter));
                           }};
    });
  }

 private:
  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

void addMeterPage(Router& routes, Agent& agent, PageDataFor page) {
  // One shared MeterPage serves all four routes.
  auto pages = std::make_shared<MeterPage>(agent, std::move(page));
  routes.Get("/meter", routeTo(pages, &MeterPage::showMeter));
  routes.Post("/meter/save", routeTo(pages, &MeterPage::saveMeter));
  routes.Post("/meter/delete", routeTo(pages, &MeterPage::deleteMeter));
  routes.Get("/meter/events", routeTo(pages, &MeterPage::meterEvents));
}


}  // namespace tallywick
