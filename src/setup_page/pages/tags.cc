/*
 * Serves the page and live stream of a connection that lists tags. The controller's tag list comes
 * through LogixTagList and is filtered by a case-insensitive substring, keeping at most
 * kMaxTagRows rows. Rows marked Live are watched on the connection's Reader, along with one tag
 * the user asked to read. A page view holds an empty watch so the reader connects, waits for a
 * round, lists the tags, swaps in the real watch and waits for a round that reads it. It then
 * takes the reader's state and drops the watch before drawing. The stream keeps its watch in
 * shared state, lists again until a listing succeeds or the reader changes, and sends state, phase
 * and values at each step.
 */
#include "setup_page/pages/tags.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/text.h"
#include "setup_page/html/describe.h"
#include "setup_page/server/live_stream.h"
#include "setup_page/pages/connection.h"
#include "setup_page/pages/s7.h"
#include "sources/vocabulary.h"
#include <httplib.h>
#include "devices/logix_checks.h"
#include "devices/logix_value.h"
#include "setup_page/handlers.h"

namespace tallywick {
namespace {

// The cast to unsigned char keeps tolower away from negative char values, which it is not defined
// for.
std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

Point tagPoint(const std::string& name) {
  Point p;
  p.Node = name;
  return p;
}

// How long a page view waits for the reader's first round, and then for
// one more round that reads what it watches.
constexpr auto kListWait = std::chrono::seconds(5);
constexpr auto kValueWait = std::chrono::seconds(3);

}  // namespace

// Both strings are trimmed. Reload is true for any non-empty value, such as the "1" sent by the
// List again button.
tagsQuery parseTagsQuery(const Values& query) {
  return tagsQuery{.Q = std::string(TrimSpace(query.Get("q"))),
                   .One = std::string(TrimSpace(query.Get("one"))),
                   .Reload = !query.Get("reload").empty()};
}

// Matched counts every match, but Rows keeps only the first kMaxTagRows in list order, so Matched
// can exceed Rows.size(). An empty `q` matches every tag, because find("") is 0.
tagMatch matchTags(const std::vector<LogixTag>& tags, const std::string& q) {
  tagMatch m;
  const std::string want = lower(q);
  for (const LogixTag& t : tags) {
    if (lower(t.Name).find(want) == std::string::npos) continue;
    m.Matched++;
    if (m.Rows.size() < kMaxTagRows) m.Rows.push_back(tagRow{.Name = t.Name, .Type = t.Type, .Live = t.Value});
  }
  return m;
}

// Returns true both when a round ended after the mark and when the limit passes; it returns false
// only when waitLive reports the waiting connection closed.
bool waitNextRound(const Context& ctx, Reader& reader, Duration limit) {
  const SteadyTime due = std::chrono::steady_clock::now() + limit;
  const uint64_t mark = reader.Mark();
  reader.wake();  // the page is waiting: don't hold the round for the poll interval
  for (;;) {
    // The generation is read before ReadSince is tested, so a round ending between the test and
    // the wait has already moved the generation past `seen`.
    const uint64_t seen = reader.Changed().Generation();
    if (reader.ReadSince(mark)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) return true;
    if (waitLive(ctx, {{&reader.Changed(), seen}}, due - now, nullptr) == LiveWake::kClosed) return false;
  }
}

// The caller owns out.unwatch and must call it. When nothing is to be watched, the empty watch
// becomes out.unwatch, so the reader stays connected until the caller is done. Otherwise the real
// watch is added before the empty one is removed, so the reader is never left without a watch in
// between. A failed listing leaves Rows empty and Matched and Total at their defaults, with its
// message in ListError.
tagsListing tagsWatch(const Context& ctx, Reader& reader, LogixTagList& list, const std::string& q,
                      const std::string& one, bool reload, Duration limit) {
  tagsListing out;
  // An empty watch still makes the reader connect, so that the state line
  // says whether the controller answers even when nothing maps to it.
  std::function<void()> empty = reader.AddWatch(Watch{});
  // The result is ignored, so the list is asked for even when the wait timed out or the connection
  // closed.
  waitNextRound(ctx, reader, limit);
  if (auto tags = list.Tags(ctx, reload); tags.ok()) {
    tagMatch m = matchTags(*tags, q);
    out.Rows = std::move(m.Rows);
    out.Matched = m.Matched;
    out.Total = tags->size();
    out.oneIsArray = !one.empty() && namesArray(*tags, one);
  } else {
    out.ListError = tags.error().text();
  }
  Watch w;
  for (const tagRow& r : out.Rows) {
    if (r.Live) w.Nodes.push_back(r.Name);
  }
  // A tag naming an array is not watched.
  if (!one.empty() && !out.oneIsArray) w.Nodes.push_back(one);
  if (w.Nodes.empty()) {
    out.unwatch = std::move(empty);
    return out;
  }
  out.unwatch = reader.AddWatch(std::move(w));
  empty();
  return out;
}

// The checks run in order: a pending trust comes first, then a rejection, then any recorded
// failure time. Only when none of these holds does a missing list mean the reader is still
// connecting.
std::string tagsPhase(const ReaderState& state, bool listed) {
  if (state.pending) return "trust";
  if (state.rejected) return "rejected";
  if (state.failedAt != SystemTime{}) return "failed";
  if (!listed) return "connecting";
  return "ok";
}

std::optional<tagsData> tagsDataFor(const Context& ctx, Reader& reader, LogixTagList& list, tagsData data,
                                    const Values& query) {
  data.Query = parseTagsQuery(query);
  // A name failing validation becomes OneError and is cleared, so it is neither watched nor read.
  if (!data.Query.One.empty()) {
    if (Error e = validateTag(tagPoint(data.Query.One))) {
      data.OneError = e.text();
      data.Query.One.clear();
    }
  }
  tagsListing listing = tagsWatch(ctx, reader, list, data.Query.Q, data.Query.One, data.Query.Reload, kListWait);
  bool here = !ctx.Done();
  const bool watched = !data.Query.One.empty() ||
                       std::any_of(listing.Rows.begin(), listing.Rows.end(), [](const tagRow& r) { return r.Live; });
  // The second wait is made only when something is watched, and only while the request is still
  // open.
  if (here && watched) here = waitNextRound(ctx, reader, kValueWait);
  // Taken while the page's watch still holds the reader: without it an
  // unmapped connection is idle, and its state would say so instead of how
  // the reads this page asked for went.
  const ReaderState state = reader.State();
  listing.unwatch();
  if (!here) return std::nullopt;

  data.ListError = listing.ListError;
  data.Rows = std::move(listing.Rows);
  data.Matched = listing.Matched;
  data.Total = listing.Total;
  // Rows that are not live show kNoValue in place of a read.
  for (tagRow& r : data.Rows) r.Value = r.Live ? s7Shown(reader.Value(tagPoint(r.Name))) : kNoValue;
  if (listing.oneIsArray) {
    // Passing only an error makes s7Shown give kNoValue, two spaces and kLogixListText, and
    // OneType stays empty.
    data.OneValue = s7Shown(Value{.Err = std::string(kLogixListText)});
  } else if (!data.Query.One.empty()) {
    const Value v = reader.Value(tagPoint(data.Query.One));
    data.OneValue = s7Shown(v);
    data.OneType = v.Type;
  }
  std::tie(data.State, data.StateOK) = readerText(data.Conn.PollMS, state);
  data.Phase = tagsPhase(state, data.ListError.empty());
  data.Live = tagsLiveQuery(data.Conn.ID, data.Query);
  return data;
}

// Reload is not carried into the stream query, and the stream always lists without reload.
std::string tagsLiveQuery(const std::string& id, const tagsQuery& q) {
  Url u(StaticText(""));
  u.Query("id", id);
  if (!q.One.empty()) u.Query("one", q.One);
  if (!q.Q.empty()) u.Query("q", q.Q);
  return u.text().substr(1);
}

// Only live rows get values. "one" is empty when no tag is read, and otherwise holds its shown
// value.
Json tagsLiveJson(const std::string& state, bool ok, const std::string& phase, const Reader& reader,
                  const std::vector<tagRow>& rows, const std::string& one) {
  Json values = Json::object();
  for (const tagRow& r : rows) {
    if (r.Live) values[r.Name] = s7Shown(reader.Value(tagPoint(r.Name)));
  }
  return Json{{"state", state},
              {"stateOk", ok},
              {"phase", phase},
              {"values", values},
              {"one", one.empty() ? std::string() : s7Shown(reader.Value(tagPoint(one)))}};
}

// With no query, 1 tag gives "1 tag."; with q "pump", 3 matches of 40 give "3 of 40 tags match.".
// The "Showing the first" part is added only when the row cap cut the matches.
std::string tagCountText(const tagsData& data) {
  std::string count = !data.Query.Q.empty() ? Sprintf("%d of %d tags match.", data.Matched, data.Total)
                                            : Sprintf("%d %s", data.Total, data.Total == 1 ? "tag." : "tags.");
  if (data.Matched > data.Rows.size()) {
    count += Sprintf(" Showing the first %d; type more of the name to narrow the list.", data.Rows.size());
  }
  return count + " Listed when the page first opened; List again picks up tags added since.";
}

// Each form carries the other form's field as a hidden input, so a find keeps the tag being read
// and a read keeps the filter.
void drawTags(Html& h, const pageData& d, const tagsData& data) {
  const Connection& c = data.Conn;
  const tagsQuery& q = data.Query;
  h.Open("section", {Attr("id", "tags"), Attr("data-live", "/connection/events?" + data.Live),
                     Attr("data-phase", data.Phase)});
  h.Elem("p", {Attr("class", "label")}, "Connection · ControlLogix");
  h.Elem("h1", c.Name);
  h.Elem("p", {Attr("class", "help")},
         "Values are live while this page is open. A structure is read by member and an array by element, "
         "like Line1.Count or Counts[3]. The agent never writes a tag.");
  drawConnectionFacts(h, connectionAddress(c), data.Text, data.State, data.StateOK, data.Machines);

  h.Elem("h2", "Tags");
  h.Open("form", {Attr("method", "get"), Attr("action", Url("/connection"))});
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", c.ID)});
  if (!q.One.empty()) h.Void("input", {Attr("type", "hidden"), Attr("name", "one"), Attr("value", q.One)});
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Find a tag");
  h.Void("input", {Attr("type", "search"), Attr("name", "q"), Attr("value", q.Q), Attr("spellcheck", "false")});
  h.Close("label");
  h.Elem("button", {Attr("type", "submit")}, "Find");
  h.Elem("button", {Attr("type", "submit"), Attr("name", "reload"), Attr("value", "1")}, "List again");
  h.Close("div");
  h.Close("form");

  // A listing error replaces the table. An empty table is worded by whether a filter was typed.
  if (!data.ListError.empty()) {
    h.Elem("p", {Attr("class", "bad"), Attr("id", "list-error")}, "Can't list the tags yet: " + data.ListError + ".");
  } else if (!data.Rows.empty()) {
    h.Elem("p", {Attr("id", "count")}, tagCountText(data));
    h.Open("table", {Attr("id", "tag-list")}).Open("thead").Open("tr");
    h.Elem("th", "Tag").Elem("th", "Type").Elem("th", "Value");
    h.Close("tr").Close("thead").Open("tbody");
    for (const tagRow& r : data.Rows) {
      // Only live rows carry data-tag, matching the rows that tagsLiveJson sends values for.
      h.Open("tr", {Attr::If(r.Live, Attr("data-tag", r.Name))});
      h.Elem("td", r.Name).Elem("td", r.Type);
      if (r.Live) {
        h.Elem("td", {Attr("data-f", "value")}, r.Value);
      } else {
        h.Elem("td", {Attr("class", "help")}, "read a member or element below");
      }
      h.Close("tr");
    }
    h.Close("tbody").Close("table");
  } else if (!q.Q.empty()) {
    h.Elem("p", "No tag name contains “" + q.Q + "”.");
  } else {
    h.Elem("p", "The controller listed no tags this agent can read.");
  }

  h.Elem("h2", "Read a tag");
  h.Open("form", {Attr("method", "get"), Attr("action", Url("/connection"))});
  h.Void("input", {Attr("type", "hidden"), Attr("name", "id"), Attr("value", c.ID)});
  if (!q.Q.empty()) h.Void("input", {Attr("type", "hidden"), Attr("name", "q"), Attr("value", q.Q)});
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Tag name");
  h.Void("input", {Attr("type", "text"), Attr("name", "one"), Attr("value", q.One), Attr("spellcheck", "false")});
  h.Close("label");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div");
  h.Close("form");
  if (!data.OneError.empty()) {
    h.Elem("p", {Attr("class", "bad"), Attr("role", "alert")}, data.OneError);
  } else if (!q.One.empty()) {
    h.Open("p").Text("Value now: ").Elem("b", {Attr("id", "one")}, data.OneValue);
    if (!data.OneType.empty()) h.Text(" (" + data.OneType + ")");
    h.Close("p");
  }
  h.Open("p").Elem("a", {Attr("href", Url("/connections"))}, "All connections").Close("p");
  h.Close("section");
  h.InlineScript(d.Nonce, assets::kTagsJs);
}

void showTagList(const PageRequest& req, httplib::Response& res, pageData d, Reader& reader, LogixTagList& list,
                 const Connection& conn, std::vector<std::string> machines) {
  tagsData base{.Conn = conn, .Text = connectionText(conn), .Machines = std::move(machines)};
  // When the request ended during the waits, nothing is written to `res`.
  std::optional<tagsData> data = tagsDataFor(req.ctx, reader, list, std::move(base), req.form.query);
  if (!data) return;
  render(res, 200, std::move(d), [data = std::move(*data)](Html& h, const pageData& p) { drawTags(h, p, data); });
}

void tagListEvents(Agent& agent_ref, const PageRequest& req, httplib::Response& res) {
  const std::string id = req.form.query.Get("id");
  tagsQuery q = parseTagsQuery(req.form.query);
  // An invalid name is dropped before streaming, so the stream never watches it.
  if (!q.One.empty() && validateTag(Point{.Node = q.One})) q.One.clear();
  struct Stream {
    std::shared_ptr<Reader> reader;
    std::function<void()> unwatch;
    std::vector<tagRow> rows;
    bool listed = false;
    bool oneIsArray = false;  // the page shows why it is not read
    ~Stream() {
      if (unwatch) unwatch();
    }
  };
  auto st = std::make_shared<Stream>();
  Agent* agent = &agent_ref;
  const Context ctx = req.ctx;
  stream(req, res, [agent, st, id, q, ctx]() -> std::optional<LiveStep> {
    const Sources sources = agent->Sources();
    const Connection* c = sources.connection(id);
    std::shared_ptr<Reader> reader = c ? agent->Reader(id) : nullptr;
    std::shared_ptr<LogixTagList> list = reader ? agent->TagList(id) : nullptr;
    if (!c || !reader || !list) return std::nullopt;
    // A changed connection gets a new reader and tag list; a failed
    // listing is tried again at every step until the controller lists.
    if (reader != st->reader || !st->listed) {
      st->reader = reader;
      // Each such step may wait up to a second for a round before listing; the old watch is
      // removed only after the new one is in place.
      tagsListing listing = tagsWatch(ctx, *reader, *list, q.Q, q.One, false, std::chrono::seconds(1));
      st->rows = std::move(listing.Rows);
      st->listed = listing.ListError.empty();
      st->oneIsArray = listing.oneIsArray;
      if (st->unwatch) st->unwatch();
      st->unwatch = std::move(listing.unwatch);
    }
    LiveStep step;
    step.watch.push_back({&reader->Changed(), reader->Changed().Generation(), reader});
    const ReaderState state = reader->State();
    auto [text, ok] = readerText(c->PollMS, state);
    // For an array the "one" value is sent empty, so the page keeps showing why the tag is not
    // read.
    step.record = tagsLiveJson(text, ok, tagsPhase(state, st->listed), *reader, st->rows,
                               st->oneIsArray ? std::string() : q.One);
    return step;
  });
}

}  // namespace tallywick
