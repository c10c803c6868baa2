/*
 * Serves a connection's page and its live stream. ConnectionPage looks up the connection and its
 * reader, then hands the request to the addresses, browse or tag-list page its type names, shows a
 * notice for types it can't display, or draws the Modbus register page itself. For that page
 * readDataFor parses the query into a watched range and one point, adds watches on the reader,
 * waits for a fresh read and removes them again. connectionEvents instead keeps its watches for
 * the stream's life, moves them when the reader changes and counts value changes per address
 * through changeLog. addConnectionPage registers both GET routes and the trust post.
 */
#include "setup_page/pages/connection.h"

#include "core/format.h"
#include "core/text.h"
#include "devices/rows.h"
#include "setup_page/html/describe.h"
#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "sources/vocabulary.h"
#include <httplib.h>
#include "setup_page/pages/browse.h"
#include "setup_page/pages/connections.h"
#include "setup_page/pages/s7.h"
#include "setup_page/pages/tags.h"
#include "setup_page/server/live_stream.h"
#include "sources/connection_type.h"

namespace tallywick {
void drawConnectionFacts(Html& h, const std::string& address, const std::string& text, const std::string& state,
                         bool stateOK, const std::vector<std::string>& machines) {
  h.Open("dl");
  h.Elem("dt", "Address").Elem("dd", address);
  if (!text.empty()) h.Elem("dt", "Connection").Elem("dd", text);
  // Attr::If leaves the class out entirely while the state is fine, so only a bad state is styled.
  h.Elem("dt", "State").Elem("dd", {Attr("id", "state"), Attr::If(!stateOK, Attr("class", "bad"))}, state);
  h.Elem("dt", "Machines").Elem("dd", joinNames(machines, "None yet. Map one from the Machines page."));
  h.Close("dl");
}

std::string joinNames(const std::vector<std::string>& names, std::string_view none) {
  if (names.empty()) return std::string(none);
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

namespace {

// The numeric inputmode only asks for a number keypad; the value still arrives as text and is
// parsed and range-checked by readQuery.
void fieldInput(Html& h, StaticText label, StaticText name, const std::string& value) {
  h.Open("label").Elem("span", label.view());
  h.Void("input",
         {Attr("name", name.view()), Attr("value", value), Attr("inputmode", "numeric"), Attr("size", "6")});
  h.Close("label");
}

// The inputs are named area, from and to, the keys parseReadQuery reads, so each submit
// round-trips the watch through the query string.
void drawWatch(Html& h, const readData& data) {
  h.Elem("h2", "Watch registers");
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Register type ");
  drawSelect(h, sel("area", "Register type", areas(), data.Query.Area, ""));
  h.Close("label");
  fieldInput(h, "From ", "from", data.Query.From);
  fieldInput(h, "To ", "to", data.Query.To);
  h.Elem("button", {Attr("type", "submit")}, "Watch");
  h.Close("div");
  // The error paragraph is always emitted, just hidden while the error is empty.
  h.Elem("p", {Attr("class", "bad"), Attr::Flag("hidden", data.WatchError.empty())}, data.WatchError);
  // No rows means no valid range, so the table and its help text are left out.
  if (data.Rows.empty()) return;
  h.Open("table", {Attr("id", "watch")}).Open("thead").Open("tr");
  h.Elem("th", "Address").Elem("th", "Value").Elem("th", "Changes in the last minute");
  h.Close("tr").Close("thead").Open("tbody");
  for (const readRow& r : data.Rows) {
    // data-addr and data-f name each row's address and its value and changes cells, matching the
    // addr, value and changes keys of readLiveJson.
    h.Open("tr", {Attr("data-addr", std::to_string(r.Addr))});
    h.Elem("td", r.Label).Elem("td", {Attr("data-f", "value")}, r.Value);
    h.Elem("td", {Attr("data-f", "changes")}, std::to_string(r.Changes)).Close("tr");
  }
  h.Close("tbody").Close("table");
  h.Elem("p", {Attr("class", "help")},
         "Values are live while this page is open, and raw: 0 or 1 for coils and discrete inputs, 0 to 65535 "
         "for registers. Read a single value below to see it as signed, 32-bit, 64-bit or decimal.");
}

// Its fields carry the one prefix (oneArea, oneAddr, oneType, oneLow) that parseReadQuery reads
// into Query.One, beside the watch's own fields in the same form.
void drawOne(Html& h, const readData& data) {
  const pointForm& one = data.Query.One;
  h.Elem("h2", "Read a single value");
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Register type ");
  drawSelect(h, sel("oneArea", "Register type", areas(), one.Area, ""));
  h.Close("label");
  fieldInput(h, "Address ", "oneAddr", one.Addr);
  h.Open("label").Elem("span", "Data type ");
  drawSelect(h, sel("oneType", "Data type", types(), one.Type, ""));
  h.Close("label");
  h.Open("label", {Attr("class", "check")});
  // A checked box sends oneLow=1; parseReadQuery takes any non-empty oneLow as low word first.
  h.Void("input", {Attr("type", "checkbox"), Attr("name", "oneLow"), Attr("value", "1"),
                   Attr::Flag("checked", one.Low)});
  h.Text(" Low word first").Close("label");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div");
  // An error wins; otherwise the value line appears only once a non-blank address was typed,
  // carrying id one.
  if (!data.OneError.empty()) {
    h.Elem("p", {Attr("class", "bad")}, data.OneError);
  } else if (!TrimSpace(one.Addr).empty()) {
    h.Open("p").Text("Value now: ").Elem("b", {Attr("id", "one")}, data.OneValue).Close("p");
  }
  h.Elem(
      "p", {Attr("class", "help")},
      "32-bit values take two registers and 64-bit values four. Most devices put the high word first; when a "
      "number looks wrong, try low word first.");
}

}  // namespace

// Checks run in order: a valid area, both numbers parsed, from at least 0, to at most 65535 and
// not before from, then the count, e.g. 0 to 99 is 100 addresses and passes with kMostWatched 100,
// while 0 to 100 is 101 and fails.
Result<Watch> readQuery::watch() const {
  Watch w;
  w.Area = Area;
  if (!w.Area.valid()) return Error::New("pick a register type");
  auto from = decimalInteger(From), to = decimalInteger(To);
  if (!from || !to || *from < 0 || *to > 65535 || *to < *from) {
    return Error::New("from and to are addresses from 0 to 65535, from first");
  }
  if (*to - *from + 1 > kMostWatched) return Errorf("watch at most %d addresses at a time", kMostWatched);
  w.From = *from;
  w.To = *to;
  return w;
}

// An address of only spaces counts as empty; otherwise the point form's own error passes through
// unchanged.
Result<std::optional<Point>> readQuery::one() const {
  if (TrimSpace(One.Addr).empty()) return std::optional<Point>();
  auto p = One.point(std::string(kModbusRow.id));  // this page reads Modbus registers
  if (!p.ok()) return p.error();
  return std::optional<Point>(*p);
}

// Defaults apply as a group only when area is missing, so a first visit watches holding 0 to 9; a
// query with an area but empty from or to keeps them empty, and watch() reports the error.
readQuery parseReadQuery(const Values& query) {
  readQuery q;
  q.Area = query.Get("area");
  q.From = query.Get("from");
  q.To = query.Get("to");
  if (q.Area.empty()) q.Area = "holding", q.From = "0", q.To = "9";
  q.One.Area = query.Get("oneArea");
  q.One.Addr = query.Get("oneAddr");
  q.One.Type = query.Get("oneType");
  // Any non-empty oneLow counts as checked, since an unchecked box is not sent at all.
  q.One.Low = !query.Get("oneLow").empty();
  // The single value likewise defaults to a holding uint16 when oneArea is absent; its address
  // stays whatever was sent, so nothing is read until one is typed.
  if (q.One.Area.empty()) q.One.Area = "holding", q.One.Type = "uint16";
  return q;
}

// Covers every word of the point, e.g. a type whose words() is 2 at offset 10 watches 10 to 11.
Watch watchOf(const Point& p) {
  return Watch{.Area = p.Area, .From = p.Offset, .To = p.Offset + p.Type.words() - 1};
}

// Only a move between two readable texts is timed; an address's first sighting and any move to or
// from kNoValue just record the text. Times older than 60 seconds are dropped from the front,
// which works because they are pushed in time order, e.g. changes at 0 s and 30 s seen at 70 s
// leave a count of one. Pruning happens only when that address is noted again.
int changeLog::note(int64_t address, const std::string& text, SteadyTime now) {
  auto& times = changes_[address];
  auto last = last_.find(address);
  if (last != last_.end() && last->second != text && last->second != kNoValue && text != kNoValue) {
    times.push_back(now);
  }
  last_[address] = text;
  while (!times.empty() && times.front() < now - std::chrono::seconds(60)) times.pop_front();
  return static_cast<int>(times.size());
}

std::string registerLabel(const tallywick::Area& area, int64_t address) {
  const int64_t classic = area.classic(address);
  return Sprintf("%05d · %d", classic, address);
}

// One row per address from From to To inclusive; a register the reader holds no value for shows
// kNoValue. With a null log every Changes stays 0.
std::vector<readRow> readRows(const RawOf& raw, const Watch& w, changeLog* log, SteadyTime now) {
  std::vector<readRow> rows;
  for (int64_t a = w.From; a <= w.To; a++) {
    readRow r{.Addr = a, .Label = registerLabel(w.Area, a)};
    auto v = raw(w.Area, a);
    r.Value = v ? std::to_string(*v) : std::string(kNoValue);
    if (log) r.Changes = log->note(a, r.Value, now);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string oneValueText(const std::optional<Point>& p, const std::optional<Value>& v) {
  if (!p || !v) return "";
  if (!v->OK) return std::string(kNoValue) + "  " + v->Err;
  return NumberText(v->V);
}

Json readLiveJson(const std::string& state, bool ok, const std::vector<readRow>& rows,
                  const std::string& one) {
  Json list = Json::array();
  for (const readRow& r : rows) {
    list.push_back(Json{{"addr", r.Addr}, {"label", r.Label}, {"value", r.Value}, {"changes", r.Changes}});
  }
  return Json{{"state", state}, {"stateOk", ok}, {"rows", list}, {"one", one}};
}

// Parse errors land in WatchError and OneError instead of failing the page, and only the parts
// that parsed get watches.
std::optional<readData> readDataFor(const PageRequest& req, Reader& reader, readData data) {
  const Connection& conn = data.Conn;
  // Live keeps the request's query so the page's stream asks for the same range and point.
  data.Live = queryText(req.form.query);
  data.Query = parseReadQuery(req.form.query);
  std::optional<Watch> range;
  std::optional<Point> one;
  if (auto w = data.Query.watch(); w.ok()) {
    range = *w;
  } else {
    data.WatchError = w.error().text();
  }
  if (auto p = data.Query.one(); p.ok()) {
    one = *p;
  } else {
    data.OneError = p.error().text();
  }
  std::vector<std::function<void()>> unwatch;
  if (range) unwatch.push_back(reader.AddWatch(*range));
  if (one) unwatch.push_back(reader.AddWatch(watchOf(*one)));
  if (!unwatch.empty()) {
    // The mark is taken before waking the reader, after the watches are added, so waitReader stops
    // at the first read finished after this request, or when kFreshWait runs out.
    const uint64_t mark = reader.Mark();
    reader.wake();
    const bool here = waitReader(req, reader, kFreshWait, [&] { return reader.ReadSince(mark); });
    // The state of the read the page asked for, before its watches go.
    std::tie(data.State, data.StateOK) = readerText(conn.PollMS, reader.State());
    // The watches go before the early return, so a browser that left does not leave them on the
    // reader.
    for (auto& f : unwatch) f();
    if (!here) return std::nullopt;
  } else {
    // With nothing watched there is nothing to wait for, so the state is taken at once.
    std::tie(data.State, data.StateOK) = readerText(conn.PollMS, reader.State());
  }
  const RawOf raw = [&](const Area& a, int64_t addr) { return reader.Raw(a, addr); };
  // This one-off render passes no changeLog, so the change counts start at 0 until the live stream
  // counts them.
  if (range) data.Rows = readRows(raw, *range, nullptr, std::chrono::steady_clock::now());
  if (one) data.OneValue = oneValueText(one, reader.Value(*one));
  return data;
}

void drawConnection(Html& h, const pageData& d, const readData& data) {
  const Connection& c = data.Conn;
  // data-live points the page's script at the events route with the same query the page was drawn
  // for.
  h.Open("section", {Attr("id", "read"), Attr("data-live", "/connection/events?" + data.Live)});
  h.Elem("p", {Attr("class", "label")}, "Connection · " + typeName(c.Type));
  h.Elem("h1", c.Name);
  h.Elem(
      "p", {Attr("class", "help")},
      "Modbus has no tag names, so values are found by address: watch a range and look for the one that "
      "changes when the machine runs or cycles. Addresses count from 0: holding register 40001 is 0, 40011 "
      "is 10.");
  // The text is empty, so the facts show no Connection row for Modbus; the address is host, port
  // and unit.
  drawConnectionFacts(h, Sprintf("%s:%d · unit %d", c.Host, c.Port, c.Unit), "", data.State, data.StateOK,
                      data.Machines);
  h.Open("form", {Attr("method", "get"), Attr("action", Url("/connection"))});
  // The hidden id keeps the GET form on this connection each time it is submitted.
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", c.ID)});
  drawWatch(h, data);
  drawOne(h, data);
  h.Close("form");
  h.Open("p").Elem("a", {Attr("href", Url("/connections"))}, "All connections").Close("p");
  h.Close("section");
  h.InlineScript(d.Nonce, assets::kConnectionJs);
}

void drawCannotRead(Html& h, const Connection& c, const std::vector<std::string>& machines,
                    const std::optional<std::string>& state) {
  h.Open("section");
  h.Elem("p", {Attr("class", "label")}, "Connection · " + typeName(c.Type));
  h.Elem("h1", c.Name);
  if (state) {
    // The type's fieldWord names its points in the notice; a type without a row falls back to
    // "point".
    h.Elem("p", {Attr("class", "notice")},
           "This version of the agent reads " + typeName(c.Type) +
               " connections for the mappings but can't show their values on this page yet: type the " +
               std::string(connectionType(c.Type) ? connectionType(c.Type)->fieldWord : "point") +
               " names into a machine's mapping, and its preview shows what is read.");
  } else {
    h.Elem(
        "p", {Attr("class", "notice")},
        "This version of the agent cannot read " + typeName(c.Type) +
            " connections yet. The connection is saved and will be read once a version that can is installed.");
  }
  h.Open("dl");
  h.Elem("dt", "Address").Elem("dd", connectionAddress(c));
  if (state) h.Elem("dt", "State").Elem("dd", *state);
  h.Elem("dt", "Machines").Elem("dd", joinNames(machines, "None yet."));
  h.Close("dl");
  h.Open("p").Elem("a", {Attr("href", Url("/connections"))}, "All connections").Close("p");
  h.Close("section");
}

namespace {

// The handlers of a connection's page: the page its type's row names, or
// a notice for a type this version can't show.
class ConnectionPage {
 public:
  ConnectionPage(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  // Unknown ids and connections without a reader go back to the list. The connection is copied
  // with its password cleared before any page sees it, then pageOf picks the page: addresses and
  // browse take over, a tags page needs a tag list from the agent, any other page but registers
  // gets the notice, and only the registers page is drawn here.
  void showConnection(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    const Sources sources = agent_.Sources();
    const Connection* c = sources.connection(id);
    std::shared_ptr<Reader> reader = c ? agent_.Reader(id) : nullptr;
    if (!c || !reader) {
      redirect(res, Url("/connections"));
      return;
    }
    pageData d = page_("connection");
    std::vector<std::string> machines = readersOf(sources, id, deviceNames(d));
    Connection conn = *c;
    conn.Password.clear();
    const std::string_view page = pageOf(conn);
    if (page == kAddressesPage) {
      showAddresses(agent_, req, res, std::move(d), *reader, conn, std::move(machines));
      return;
    }
    if (page == kBrowsePage) {
      showBrowse(agent_, req, res, std::move(d), *reader, conn, std::move(machines));
      return;
    }
    // Without a tag list the tags page falls through and, not being the registers page, ends at
    // the notice.
    if (auto list = page == kTagsPage ? agent_.TagList(id) : nullptr) {
      showTagList(req, res, std::move(d), *reader, *list, conn, std::move(machines));
      return;
    }
    if (page != kRegistersPage) {
      std::optional<std::string> state;
      // The state is shown only for types with makeRound; without it the notice says the type
      // cannot be read at all.
      if (const ConnectionType* t = connectionType(conn.Type); t && t->makeRound) state = readerText(conn.PollMS, reader->State()).first;
      render(res, 200, std::move(d),
             [conn, machines, state](Html& h, const pageData&) { drawCannotRead(h, conn, machines, state); });
      return;
    }
    std::optional<readData> data =
        readDataFor(req, *reader, readData{.Conn = conn, .Machines = std::move(machines)});
    // No record means the browser left while waiting, so nothing is rendered.
    if (!data) return;
    render(res, 200, std::move(d),
           [data = std::move(*data)](Html& h, const pageData& p) { drawConnection(h, p, data); });
  }

  void connectionEvents(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    const Sources sources = agent_.Sources();
    // Each type's stream is handed off by its page as in showConnection; only the registers stream
    // is produced here.
    if (const Connection* c = sources.connection(id); c && pageOf(*c) == kAddressesPage) {
      addressesEvents(agent_, req, res);
      return;
    }
    if (const Connection* c = sources.connection(id); c && pageOf(*c) == kTagsPage) {
      tagListEvents(agent_, req, res);
      return;
    }
    if (const Connection* c = sources.connection(id); c && pageOf(*c) == kBrowsePage) {
      browseEvents(agent_, req, res);
      return;
    }
    // Invalid parts of the query simply drop out: a bad range or point is neither watched nor
    // sent.
    readQuery q = parseReadQuery(req.form.query);
    std::optional<Watch> range;
    std::optional<Point> one;
    if (auto w = q.watch(); w.ok()) range = *w;
    if (auto p = q.one(); p.ok()) one = *p;
    // Shared by every copy of the produce callback; its destructor removes the watches once the
    // last copy goes with the stream.
    struct Stream {
      std::shared_ptr<Reader> reader;
      std::vector<std::function<void()>> unwatch;
      changeLog log;
      void drop() {
        for (auto& f : unwatch) f();
        unwatch.clear();
      }
      ~Stream() { drop(); }
    };
    auto st = std::make_shared<Stream>();
    Agent* agent = &agent_;
    // Runs for each step of the stream; returning nothing ends it, which happens when the
    // connection is gone, has no reader or no longer uses the registers page.
    LiveProduce produce = [agent, st, id, range, one]() -> std::optional<LiveStep> {
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(id);
      std::shared_ptr<Reader> reader = c ? agent->Reader(id) : nullptr;
      if (!c || !reader || pageOf(*c) != kRegistersPage) return std::nullopt;
      // A changed connection gets a new reader: the watches move to it.
      if (reader != st->reader) {
        // The first call finds no reader yet, so the watches are added then; on a change the old
        // reader's watches are removed first.
        st->drop();
        st->reader = reader;
        if (range) st->unwatch.push_back(reader->AddWatch(*range));
        if (one) st->unwatch.push_back(reader->AddWatch(watchOf(*one)));
      }
      LiveStep step;
      // The next step is tied to the reader's Changed signal at its current generation, with the
      // reader itself kept in the step.
      step.watch.push_back({&reader->Changed(), reader->Changed().Generation(), reader});
      auto [state, ok] = readerText(c->PollMS, reader->State());
      std::vector<readRow> rows;
      const RawOf raw = [&](const Area& a, int64_t addr) { return reader->Raw(a, addr); };
      // Here the stream's changeLog counts changes across steps, unlike the page's first render.
      if (range) rows = readRows(raw, *range, &st->log, std::chrono::steady_clock::now());
      std::string oneText = one ? oneValueText(one, reader->Value(*one)) : "";
      step.record = readLiveJson(state, ok, rows, oneText);
      return step;
    };
    stream(req, res, std::move(produce));
  }

 private:
  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

// One shared ConnectionPage serves both GET routes; the trust post captures the agent by
// reference, so the agent must outlive the router.
void addConnectionPage(Router& routes, Agent& agent, PageDataFor page) {
  auto p = std::make_shared<ConnectionPage>(agent, std::move(page));
  routes.Get("/connection", routeTo(p, &ConnectionPage::showConnection));
  routes.Get("/connection/events", routeTo(p, &ConnectionPage::connectionEvents));
  routes.Post("/connections/trust", [&agent](const PageRequest& req, httplib::Response& res) { trustServer(agent, req, res); });
}

}  // namespace tallywick
