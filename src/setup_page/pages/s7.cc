/*
 * Serves the page and live event stream of a connection read by address. The "read" query becomes
 * a capped list with duplicates removed, and each address is checked and read from the
 * connection's Reader into s7Row records. The same row building is applied to every address the
 * mappings on the connection read, and both lists are drawn as tables. A page view adds a watch on
 * the asked-for addresses, wakes the reader, waits for one read after its mark and removes the
 * watch before drawing. The stream instead holds a watch for its lifetime and moves it when the
 * connection's reader changes, sending the rows as JSON keyed by the same s7Key values the tables
 * carry as data-key.
 */
#include "setup_page/pages/s7.h"

#include <algorithm>
#include <set>

#include "core/format.h"
#include "core/text.h"
#include "setup_page/html/describe.h"
#include "setup_page/pages/connection.h"
#include "devices/s7_address.h"
#include <httplib.h>
#include "setup_page/handlers.h"
#include "setup_page/server/live_stream.h"

namespace tallywick {
namespace {

// Only Node is set, which is the form checkS7Point and Reader::Value are given here.
Point addressPoint(const std::string& address) {
  Point p;
  p.Node = address;
  return p;
}

// A bad row gets no data-key, so no live value is ever matched to it; its Value cell holds the
// check's message and is classed "bad". `id` tells the "asked" table from the "mapped" one.
void drawRows(Html& h, StaticText id, const std::vector<s7Row>& rows) {
  h.Open("table", {Attr("id", id.view())}).Open("thead").Open("tr");
  h.Elem("th", "Address").Elem("th", "Type").Elem("th", "Value");
  h.Close("tr").Close("thead").Open("tbody");
  for (const s7Row& r : rows) {
    h.Open("tr", {Attr::If(!r.Bad, Attr("data-key", r.Key))});
    h.Elem("td", r.Addr);
    h.Elem("td", {Attr("data-f", "type")}, r.Type);
    h.Elem("td", {Attr("data-f", "value"), Attr::If(r.Bad, Attr("class", "bad"))}, r.Value);
    h.Close("tr");
  }
  h.Close("tbody").Close("table");
}

}  // namespace

// Puts "\n" between addresses and none after the last: {"MW20","DB10.INT4"} gives
// "MW20\nDB10.INT4", and an empty list gives "".
std::string s7Query::Text() const {
  std::string out;
  for (size_t i = 0; i < Read.size(); i++) out += (i ? "\n" : "") + Read[i];
  return out;
}

// Each piece ends at the next "\n", "\r" or "," or at the end of the text. The loop runs while
// start <= size, so a last piece with no separator after it is still read. A "\r\n" pair leaves an
// empty piece between them, which the blank test drops. Duplicates are judged by s7Key, and the
// first spelling is kept: "DB1.INT0,DB1.INT0,,MW20" gives {"DB1.INT0","MW20"}. Once
// kMaxS7Addresses are kept, the rest of the text is ignored. An empty text gives an empty list.
std::vector<std::string> parseS7Query(const Values& query) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  const std::string text = query.Get("read");
  size_t start = 0;
  while (start <= text.size() && out.size() < kMaxS7Addresses) {
    size_t end = text.find_first_of("\n\r,", start);
    if (end == std::string::npos) end = text.size();
    std::string piece(TrimSpace(std::string_view(text).substr(start, end - start)));
    if (!piece.empty() && keys.insert(s7Key(piece)).second) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

// A value's own text wins even over an error; otherwise an error shows as kNoValue, two spaces and
// the message, and only an OK value is formatted as a number.
std::string s7Shown(const Value& v) {
  if (!v.Text.empty()) return v.Text;
  if (!v.OK) return std::string(kNoValue) + "  " + v.Err;
  return NumberText(v.V);
}

// Gives one row per address in the given order. An address failing the check is marked Bad, keeps
// an empty Type and is never asked of the reader.
std::vector<s7Row> s7Rows(const Reader& reader, const std::vector<std::string>& addresses) {
  std::vector<s7Row> rows;
  for (const std::string& a : addresses) {
    s7Row r{.Addr = a, .Key = s7Key(a)};
    const Point p = addressPoint(a);
    if (Error e = checkS7Point(p)) {
      r.Bad = true;
      r.Value = e.text();
    } else {
      const Value v = reader.Value(p);
      r.Type = v.Type;
      r.Value = s7Shown(v);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Points with an empty Node are skipped. The set both removes duplicate keys and sorts them.
std::vector<std::string> mappedS7(const Sources& sources, const std::string& id) {
  std::set<std::string> keys;
  for (const Point& p : sources.points(id)) {
    if (!p.Node.empty()) keys.insert(s7Key(p.Node));
  }
  return {keys.begin(), keys.end()};  // std::string orders by bytes
}

// Only addresses passing the check are watched, so a bad typed address never reaches the reader.
// The returned remover must be called to drop the watch.
std::function<void()> s7Watch(Reader& reader, const std::vector<std::string>& addresses) {
  Watch w;
  for (const std::string& a : addresses) {
    if (!checkS7Point(addressPoint(a))) w.Nodes.push_back(a);
  }
  return reader.AddWatch(std::move(w));
}

// The first character of the built text is dropped so that the result can follow the "?" in the
// data-live URL that drawS7 writes.
std::string s7LiveQuery(const std::string& id, const std::vector<std::string>& addresses) {
  Url u(StaticText(""));
  u.Query("id", id);
  if (!addresses.empty()) u.Query("read", s7Query{addresses}.Text());
  return u.text().substr(1);
}

// Both lists go into one key-to-value map and one key-to-type map, with bad rows skipped. When a
// key is in both lists, the mapped row, written second, overwrites the asked one.
Json s7LiveJson(const std::string& state, bool ok, const std::vector<s7Row>& rows,
                const std::vector<s7Row>& mapped) {
  Json values = Json::object(), types = Json::object();
  for (const auto* list : {&rows, &mapped}) {
    for (const s7Row& r : *list) {
      if (r.Bad) continue;
      values[r.Key] = r.Value;
      types[r.Key] = r.Type;
    }
  }
  return Json{{"state", state}, {"stateOk", ok}, {"values", values}, {"types", types}};
}

// The textarea is filled from the parsed list, so blanks and duplicates the user typed are gone
// after a read. The "asked" table is drawn only when addresses were given, and the mapped table
// only when the mappings read any.
void drawS7(Html& h, const pageData& d, const s7Data& data) {
  const Connection& c = data.Conn;
  h.Open("section", {Attr("id", "addresses"), Attr("data-live", "/connection/events?" + data.Live)});
  h.Elem("p", {Attr("class", "label")}, "Connection · Siemens S7");
  h.Elem("h1", c.Name);
  h.Elem("p", {Attr("class", "help")},
         "S7 PLCs don't share their tag names, so values are read by address, written the way the PLC's "
         "engineering tool shows them in a data block's Offset column. Values are live while this page is open; "
         "the agent never writes to the PLC.");
  drawConnectionFacts(h, connectionAddress(c), data.Text, data.State, data.StateOK, data.Machines);

  h.Open("form", {Attr("method", "get"), Attr("action", Url("/connection"))});
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", c.ID)});
  h.Elem("h2", "Read addresses");
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Addresses, one per line");
  h.Elem("textarea", {Attr("name", "read"), Attr("rows", "6"), Attr("cols", "28"), Attr("spellcheck", "false")},
         data.Query.Text());
  h.Close("label");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div");
  h.Close("form");
  if (!data.Rows.empty()) drawRows(h, "asked", data.Rows);
  h.Elem("p", {Attr("class", "help")},
         Sprintf("Write the type and offset like DB10.INT4, DB10.DINT8, DB10.REAL12, DB10.STRING20 or "
                 "DB10.DBX0.1; the classic STEP 7 forms DBB, DBW and DBD work too; memory, inputs and outputs "
                 "like M20.0, MB20, MW20, MD20, I0.3, IW64 or Q1.0. Up to %d addresses are read at a time.",
                 kMaxS7Addresses));
  if (!data.Mapped.empty()) {
    h.Elem("h2", "Read by the mappings");
    drawRows(h, "mapped", data.Mapped);
  }

  h.Elem("h2", "If nothing reads");
  h.Open("ul", {Attr("class", "help")});
  h.Elem("li",
         "The PLC refused to be read: in the CPU's protection settings tick Permit access with PUT/GET "
         "communication, then download the hardware configuration.");
  h.Elem("li",
         "Past the end, or no such data block: check the block's number and the offset; turn off Optimized "
         "block access in the block's properties and download it (this resets its values to their start "
         "values).");
  h.Elem("li",
         "The PLC refused a session: check the rack and slot; S7-1200 and S7-1500 are rack 0, slot 1.");
  h.Close("ul");
  h.Open("p").Elem("a", {Attr("href", Url("/connections"))}, "All connections").Close("p");
  h.Close("section");
  h.InlineScript(d.Nonce, assets::kS7Js);
}

std::optional<s7Data> s7DataFor(const PageRequest& req, Reader& reader, s7Data data,
                                const std::vector<std::string>& mapped) {
  data.Live = s7LiveQuery(data.Conn.ID, data.Query.Read);
  // The page shows a read made after it was asked for, even of addresses
  // no mapping reads.
  auto unwatch = s7Watch(reader, data.Query.Read);
  // The mark is taken after the watch is added, so ReadSince(mark) turns true only for a round
  // that comes after the new addresses were being watched.
  const uint64_t mark = reader.Mark();
  reader.wake();
  const bool here = waitReader(req, reader, kFreshWait, [&] { return reader.ReadSince(mark); });
  // Rows are read after the wait, so they reflect that round when one came in time.
  data.Rows = s7Rows(reader, data.Query.Read);
  data.Mapped = s7Rows(reader, mapped);
  // The state is taken before unwatch(), while this page's watch still keeps the reader busy with
  // the reads it asked for.
  std::tie(data.State, data.StateOK) = readerText(data.Conn.PollMS, reader.State());
  // The watch is removed whether or not the browser is still there; only then does a gone request
  // give nullopt.
  unwatch();
  if (!here) return std::nullopt;
  return data;
}

void showAddresses(Agent& agent, const PageRequest& req, httplib::Response& res, pageData d, Reader& reader,
                   const Connection& conn, std::vector<std::string> machines) {
  s7Data base{.Conn = conn, .Text = connectionText(conn), .Machines = std::move(machines)};
  base.Query.Read = parseS7Query(req.form.query);
  // When the browser left during the wait, nothing is written to `res`.
  std::optional<s7Data> data = s7DataFor(req, reader, std::move(base), mappedS7(agent.Sources(), conn.ID));
  if (!data) return;
  render(res, 200, std::move(d), [data = std::move(*data)](Html& h, const pageData& p) { drawS7(h, p, data); });
}

void addressesEvents(Agent& agent_ref, const PageRequest& req, httplib::Response& res) {
  const std::string id = req.form.query.Get("id");
  const std::vector<std::string> asked = parseS7Query(req.form.query);
  // Shared by every copy of the step callback. The destructor removes the watch once the last copy
  // is gone, so the watch lasts exactly as long as the stream.
  struct Stream {
    std::shared_ptr<Reader> reader;
    std::function<void()> unwatch;
    ~Stream() {
      if (unwatch) unwatch();
    }
  };
  auto st = std::make_shared<Stream>();
  Agent* agent = &agent_ref;
  stream(req, res, [agent, st, id, asked]() -> std::optional<LiveStep> {
    const Sources sources = agent->Sources();
    const Connection* c = sources.connection(id);
    std::shared_ptr<Reader> reader = c ? agent->Reader(id) : nullptr;
    // No step is given once the connection is removed, has no reader or no longer uses the
    // addresses page.
    if (!c || !reader || pageOf(*c) != kAddressesPage) return std::nullopt;
    // A changed connection gets a new reader: the watch moves to it.
    if (reader != st->reader) {
      // The new watch is added before the old one is removed.
      auto next = s7Watch(*reader, asked);
      if (st->unwatch) st->unwatch();
      st->unwatch = std::move(next);
      st->reader = reader;
    }
    LiveStep step;
    // The generation is taken now, so the next step waits for a later change of this reader.
    step.watch.push_back({&reader->Changed(), reader->Changed().Generation()});
    auto [state, ok] = readerText(c->PollMS, reader->State());
    // Mapped rows are rebuilt from the current sources at each step, so a mapping edited while the
    // page is open shows up without reloading.
    step.record = s7LiveJson(state, ok, s7Rows(*reader, asked), s7Rows(*reader, mappedS7(sources, id)));
    return step;
  });
}

}  // namespace tallywick
