/*
 * Serves the pages for connections and machine mappings. They list, edit and delete connections,
 * show one connection's reads by protocol, and edit a machine's mapping with a preview. One
 * SourcePages, holding the agent and the page-data builder, is shared by every route
 * addSourcePages registers. Show pages read the agent's Sources and readers, may ask a reader for
 * a fresh read and wait with waitReader, then render. The /events routes stream records from a
 * producer that looks up the connection and reader again on each step, so a changed or removed
 * connection moves or ends the stream. A failed save re-renders its form with status 422.
 */
#include "setup_page/source_pages.h"

#include <httplib.h>

#include "core/text.h"
#include "devices/logix_tags.h"
#include "devices/rounds.h"
#include "setup_page/describe.h"
#include "setup_page/live_stream.h"
#include "setup_page/pages/connection_read.h"
#include "setup_page/pages/connections.h"
#include "setup_page/pages/mapping.h"
#include "setup_page/pages/s7_page.h"
#include "setup_page/pages/tags_page.h"
#include "sources/evaluate.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

// Every redirect here is 303 See Other, so the browser follows a POST with a GET.
void redirect(httplib::Response& res, const Url& to) { res.set_redirect(to.text(), 303); }

// Machine and meter IDs to names; a meter's name wins, as in the agent's
// own messages.
std::map<std::string, std::string> deviceNames(const View& v) {
  std::map<std::string, std::string> names;
  for (const auto& m : v.Machines) names[m.ID] = m.Name;
  for (const auto& m : v.Meters) names[m.ID] = m.Name;
  return names;
}

// A linear scan where the first match wins. A copy is returned, so it outlives the View.
std::optional<MachineView> findMachine(const View& v, const std::string& id) {
  for (const auto& m : v.Machines) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

previewLive previewOf(const Mapping& m, Reader& reader, const Connection& c) {
  // Latest is taken once, so every point of the mapping is evaluated against the same round.
  std::shared_ptr<const RoundData> data = reader.Latest();
  Evaluation e = evaluate(m, [&](const Point& p) { return reader.ValueIn(*data, p); });
  return previewFrom(m, e, readerText(c.PollMS, reader.State()));
}

class SourcePages {
 public:
  // page_ builds the common pageData for a tab name. agent_ is a reference and must outlive the
  // router that holds these pages.
  SourcePages(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  // Every row, no form.
  connectionsData connectionsDataFor(const pageData& d) {
    connectionsData data;
    const Sources sources = agent_.Sources();
    const auto names = deviceNames(d);
    for (const Connection& c : sources.Connections) {
      // A connection without a reader gets no state, but its row is still listed.
      std::optional<ReaderState> state;
      if (auto r = agent_.Reader(c.ID)) state = r->State();
      data.Rows.push_back(connectionRowFor(c, state, readersOf(sources, c.ID, names)));
    }
    return data;
  }

  void renderConnections(httplib::Response& res, int status, pageData d, connectionsData data) {
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawConnections(h, p, data); });
  }

  void showConnections(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    // ?edit= opens the form only when the ID matches one of the listed rows. An unknown ID shows
    // the list without a form.
    const std::string edit = req.form.query.Get("edit");
    if (!edit.empty()) {
      for (const auto& row : data.Rows) {
        if (row.Conn.ID != edit) continue;
        const Sources sources = agent_.Sources();
        if (const Connection* c = sources.connection(edit)) data.Form = formFromConnection(*c);
        data.Show = true;
      }
    } else if (req.form.query.Find("add") || data.Rows.empty()) {
      data.Form = newConnectionForm(req.form.query.Get("add"));
      data.Show = true;
    }
    renderConnections(res, 200, std::move(d), std::move(data));
  }

  void saveConnection(const PageRequest& req, httplib::Response& res) {
    connectionForm form = readConnectionForm(req.form.post);
    const Sources sources = agent_.Sources();
    // For an existing connection, HasPassword is true only when a password was stored and the
    // trimmed user name matches the stored one.
    if (const Connection* stored = sources.connection(form.ID)) {
      form.HasPassword = !stored->Password.empty() && TrimSpace(form.User) == stored->User;
    }
    Error err;
    // Validation comes first, then the save. Either error re-renders the list with the posted form
    // open and status 422. Success goes to the page of the ID that SaveConnection returns.
    if (auto c = form.connection(); !c.ok()) {
      err = c.error();
    } else if (auto id = agent_.SaveConnection(req.form.PostValue("password"), *c); !id.ok()) {
      err = id.error();
    } else {
      redirect(res, Url("/connection").Query("id", *id));
      return;
    }
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    data.Form = std::move(form);
    data.Show = true;
    data.Error = err.text();
    renderConnections(res, 422, std::move(d), std::move(data));
  }

  void deleteConnection(const PageRequest& req, httplib::Response& res) {
    Error err = agent_.DeleteConnection(req.form.PostValue("id"));
    // On failure the list is shown again with the error and status 422.
    if (!err) {
      redirect(res, Url("/connections"));
      return;
    }
    pageData d = page_("connections");
    connectionsData data = connectionsDataFor(d);
    data.Error = err.text();
    renderConnections(res, 422, std::move(d), std::move(data));
  }

  void showConnection(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    const Sources sources = agent_.Sources();
    const Connection* c = sources.connection(id);
    // Both a missing connection and a connection without a reader send the browser back to the
    // list.
    std::shared_ptr<Reader> reader = c ? agent_.Reader(id) : nullptr;
    if (!c || !reader) {
      redirect(res, Url("/connections"));
      return;
    }
    pageData d = page_("connection");
    std::vector<std::string> machines = readersOf(sources, id, deviceNames(d));
    Connection conn = *c;
    // The copy handed to the pages never carries the password.
    conn.Password.clear();
    // The page depends on the type. s7 goes to showS7 and logix with a tag list to showTags. A
    // logix connection without a tag list, and any other type except modbus, gets the cannot-read
    // page, so only modbus reaches the read form below.
    if (conn.Type == "s7") {
      showS7(req, res, std::move(d), *reader, conn, mappedS7(sources, id), std::move(machines));
      return;
    }
    if (auto list = conn.Type == "logix" ? agent_.TagList(id) : nullptr) {
      showTags(req, res, std::move(d), *reader, *list, conn, std::move(machines));
      return;
    }
    if (conn.Type != "modbus") {
      std::optional<std::string> state;
      if (newRounds()(conn)) state = readerText(conn.PollMS, reader->State()).first;
      render(res, 200, std::move(d),
             [conn, machines, state](Html& h, const pageData&) { drawCannotRead(h, conn, machines, state); });
      return;
    }
    readData data{.Conn = conn, .Machines = std::move(machines), .Live = liveQuery(req)};
    data.Query = parseReadQuery(req.form.query);
    std::optional<Watch> range;
    std::optional<Point> one;
    // The range and the single point are checked separately, so a bad range still lets the point
    // be read. Each error goes to its own field.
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
    // AddWatch returns its undo. Each undo is called once the read is in, so the page's extra
    // addresses are read only while it waits.
    if (range) unwatch.push_back(reader->AddWatch(*range));
    if (one) unwatch.push_back(reader->AddWatch(watchOf(*one)));
    if (!unwatch.empty()) {
      // The mark is taken before wake, so ReadSince(mark) holds only for a read that finished
      // after this request asked.
      const uint64_t mark = reader->Mark();
      reader->wake();
      const bool here = waitReader(req, *reader, kFreshWait, [&] { return reader->ReadSince(mark); });
      // The state of the read the page asked for, before its watches go.
      std::tie(data.State, data.StateOK) = readerText(conn.PollMS, reader->State());
      for (auto& f : unwatch) f();
      // false means the request's context ended while waiting, and no answer is written.
      if (!here) return;
    } else {
      std::tie(data.State, data.StateOK) = readerText(conn.PollMS, reader->State());
    }
    const RawOf raw = [&](const Area& a, int64_t addr) { return reader->Raw(a, addr); };
    // nullptr means no change log is kept here, unlike the live stream, which passes its own.
    if (range) data.Rows = readRows(raw, *range, nullptr, std::chrono::steady_clock::now());
    if (one) data.OneValue = oneValueText(one, reader->Value(*one));
    render(res, 200, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawConnection(h, p, data); });
  }

  // The query as the browser sent it, for the live stream's address.
  static std::string liveQuery(const PageRequest& req) {
    // With an empty base, text() holds only the query, and its first character is cut off. A query
    // with no items gives an empty string.
    Url u(StaticText(""));
    for (const auto& [k, v] : req.form.query.items()) u.Query(k, v);
    std::string text = u.text();
    return text.empty() ? text : text.substr(1);
  }

  void showS7(const PageRequest& req, httplib::Response& res, pageData d, Reader& reader, const Connection& conn,
              const std::vector<std::string>& mapped, std::vector<std::string> machines) {
    s7Data data{.Conn = conn, .Text = connectionText(conn), .Machines = std::move(machines)};
    data.Query.Read = parseS7Query(req.form.query);
    data.Live = s7LiveQuery(conn.ID, data.Query.Read);
    // The page shows a read made after it was asked for, even of addresses
    // no mapping reads.
    auto unwatch = s7Watch(reader, data.Query.Read);
    const uint64_t mark = reader.Mark();
    reader.wake();
    const bool here = waitReader(req, reader, kFreshWait, [&] { return reader.ReadSince(mark); });
    // The rows are built before unwatch, while the asked addresses are still watched. Mapped
    // covers the addresses the saved mappings read.
    data.Rows = s7Rows(reader, data.Query.Read);
    data.Mapped = s7Rows(reader, mapped);
    std::tie(data.State, data.StateOK) = readerText(conn.PollMS, reader.State());
    unwatch();
    if (!here) return;
    render(res, 200, std::move(d), [data = std::move(data)](Html& h, const pageData& p) { drawS7(h, p, data); });
  }

  void s7Events(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    const std::vector<std::string> asked = parseS7Query(req.form.query);
    // The stream owns the watch. When the last copy of st goes with the producer, the destructor
    // removes the watch.
    struct Stream {
      std::shared_ptr<Reader> reader;
      std::function<void()> unwatch;
      ~Stream() {
        if (unwatch) unwatch();
      }
    };
    auto st = std::make_shared<Stream>();
    Agent* agent = &agent_;
    stream(req, res, [agent, st, id, asked]() -> std::optional<LiveStep> {
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(id);
      std::shared_ptr<Reader> reader = c ? agent->Reader(id) : nullptr;
      // nullopt ends the stream: the connection is gone, has no reader, or is no longer s7.
      if (!c || !reader || c->Type != "s7") return std::nullopt;
      // A changed connection gets a new reader: the watch moves to it.
      if (reader != st->reader) {
        auto next = s7Watch(*reader, asked);
        if (st->unwatch) st->unwatch();
        st->unwatch = std::move(next);
        st->reader = reader;
      }
      LiveStep step;
      // The reader's change signal is paired with its current generation, as waitReader does for
      // waitLive.
      step.watch.push_back({&reader->Changed(), reader->Changed().Generation()});
      auto [state, ok] = readerText(c->PollMS, reader->State());
      step.record = s7LiveJson(state, ok, s7Rows(*reader, asked), s7Rows(*reader, mappedS7(sources, id)));
      return step;
    });
  }

  void showTags(const PageRequest& req, httplib::Response& res, pageData d, Reader& reader, LogixTagList& list,
                const Connection& conn, std::vector<std::string> machines) {
    tagsData base{.Conn = conn, .Text = connectionText(conn), .Machines = std::move(machines)};
    std::optional<tagsData> data = tagsDataFor(req.ctx, reader, list, std::move(base), req.form.query);
    if (!data) return;
    render(res, 200, std::move(d), [data = std::move(*data)](Html& h, const pageData& p) { drawTags(h, p, data); });
  }

  void tagEvents(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    tagsQuery q = parseTagsQuery(req.form.query);
    // validateTag returns an error when the tag is bad. A bad single tag is cleared, so the stream
    // shows no single value instead of failing.
    if (!q.One.empty() && validateTag(Point{.Node = q.One})) q.One.clear();
    struct Stream {
      std::shared_ptr<Reader> reader;
      std::function<void()> unwatch;
      std::vector<tagRow> rows;
      bool listed = false;
      ~Stream() {
        if (unwatch) unwatch();
      }
    };
    auto st = std::make_shared<Stream>();
    Agent* agent = &agent_;
    // The request's context is copied into the producer, so the tag listings in later steps run
    // under it.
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
        // Each listing attempt waits at most one second.
        tagsListing listing = tagsWatch(ctx, *reader, *list, q.Q, q.One, false, std::chrono::seconds(1));
        st->rows = std::move(listing.Rows);
        st->listed = listing.ListError.empty();
        if (st->unwatch) st->unwatch();
        st->unwatch = std::move(listing.unwatch);
      }
      LiveStep step;
      step.watch.push_back({&reader->Changed(), reader->Changed().Generation(), reader});
      const ReaderState state = reader->State();
      auto [text, ok] = readerText(c->PollMS, state);
      step.record = tagsLiveJson(text, ok, tagsPhase(state, st->listed), *reader, st->rows, q.One);
      return step;
    });
  }

  void connectionEvents(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("id");
    const Sources sources = agent_.Sources();
    // s7 and logix have their own streams. Every other ID, known or not, goes to the modbus
    // stream, which ends at its first step unless the connection is modbus.
    if (const Connection* c = sources.connection(id); c && c->Type == "s7") {
      s7Events(req, res);
      return;
    }
    if (const Connection* c = sources.connection(id); c && c->Type == "logix") {
      tagEvents(req, res);
      return;
    }
    readQuery q = parseReadQuery(req.form.query);
    std::optional<Watch> range;
    std::optional<Point> one;
    // Bad query parts are dropped without a message, since showConnection already shows their
    // errors on the page.
    if (auto w = q.watch(); w.ok()) range = *w;
    if (auto p = q.one(); p.ok()) one = *p;
    struct Stream {
      std::shared_ptr<Reader> reader;
      std::vector<std::function<void()>> unwatch;
      changeLog log;
      // drop runs each undo once and forgets it, so a reader change or the stream's end removes
      // the watches exactly once.
      void drop() {
        for (auto& f : unwatch) f();
        unwatch.clear();
      }
      ~Stream() { drop(); }
    };
    auto st = std::make_shared<Stream>();
    Agent* agent = &agent_;
    // produce holds st, so the watches live as long as the stream keeps produce.
    LiveProduce produce = [agent, st, id, range, one]() -> std::optional<LiveStep> {
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(id);
      std::shared_ptr<Reader> reader = c ? agent->Reader(id) : nullptr;
      if (!c || !reader || c->Type != "modbus") return std::nullopt;
      // A changed connection gets a new reader: the watches move to it.
      if (reader != st->reader) {
        st->drop();
        st->reader = reader;
        if (range) st->unwatch.push_back(reader->AddWatch(*range));
        if (one) st->unwatch.push_back(reader->AddWatch(watchOf(*one)));
      }
      LiveStep step;
      step.watch.push_back({&reader->Changed(), reader->Changed().Generation(), reader});
      auto [state, ok] = readerText(c->PollMS, reader->State());
      std::vector<readRow> rows;
      const RawOf raw = [&](const Area& a, int64_t addr) { return reader->Raw(a, addr); };
      // The change log lives in st, so it carries over from one step to the next.
      if (range) rows = readRows(raw, *range, &st->log, std::chrono::steady_clock::now());
      std::string oneText = one ? oneValueText(one, reader->Value(*one)) : "";
      step.record = readLiveJson(state, ok, rows, oneText);
      return step;
    };
    stream(req, res, std::move(produce));
  }

  // The page's record for a machine; `asked` is the connection the form is
  // for.
  mappingData mappingDataFor(const MachineView& machine, const std::string& asked) {
    mappingData data;
    data.Machine = machine;
    data.PickFor = machine.Name;
    data.Connections = agent_.Sources().Connections;
    for (auto& c : data.Connections) c.Password.clear();
    data.CountsAside = machine.Plan && !machine.Plan->Metrics;
    Agent::MappingLookup saved = agent_.Mapping(machine.ID);
    const Connection* conn = nullptr;
    for (const auto& c : data.Connections) {
      if (saved.mapping && c.ID == saved.mapping->Connection) conn = &c;
    }
    // The preview shows only for a saved mapping whose connection still exists and has a reader.
    if (saved.mapping && conn && saved.reader) {
      data.Saved = true;
      data.ConnectionName = conn->Name;
      data.Preview = previewOf(*saved.mapping, *saved.reader, *conn);
    }
    chooseConnection(data, saved.mapping, asked);
    return data;
  }

  void renderMapping(httplib::Response& res, int status, pageData d, mappingData data) {
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawMapping(h, p, data); });
  }

  void showMapping(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("mapping");
    // An unknown or missing machine ID goes home instead of rendering.
    auto machine = findMachine(d, req.form.query.Get("machine"));
    if (!machine) {
      redirectHome(res);
      return;
    }
    // With a saved mapping and reader, the page waits up to kFreshWait for a fresh read before
    // rendering the preview. A closed request writes nothing.
    if (auto reader = agent_.Mapping(machine->ID).reader) {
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
    // Without a known connection, the form is checked as a modbus mapping.
    const std::string kind = c ? c->Type : "modbus";
    Error err;
    if (auto m = form.mapping(kind); !m.ok()) {
      err = m.error();
    } else if (Error e = agent_.SaveMapping(machine->ID, *m)) {
      err = Error::New(numberRuleByRow(form, e.text()));
    } else {
      redirect(res, Url("/mapping").Query("machine", machine->ID));
      return;
    }
    // On error the posted form is shown again, padded, with status 422. mappingErrorRow finds the
    // row the error points to.
    mappingData data = mappingDataFor(*machine, form.Connection);
    form.pad();
    data.Form = std::move(form);
    data.Error = err.text();
    data.ErrorRow = mappingErrorRow(data.Form, data.Error);
    renderMapping(res, 422, std::move(d), std::move(data));
  }

  void deleteMapping(const PageRequest& req, httplib::Response& res) {
    // A failed delete shows as the home page's notice, like a failed pairing.
    if (Error e = agent_.DeleteMapping(req.form.PostValue("machine"))) agent_.setNotice(e.text());
    redirectHome(res);
  }

  void mappingEvents(const PageRequest& req, httplib::Response& res) {
    const std::string machine = req.form.query.Get("machine");
    Agent* agent = &agent_;
    stream(req, res, [agent, machine]() -> std::optional<LiveStep> {
      Agent::MappingLookup saved = agent->Mapping(machine);
      // The stream ends once the machine has no saved mapping or reader, or its connection is
      // gone.
      if (!saved.mapping || !saved.reader) return std::nullopt;
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(saved.mapping->Connection);
      if (!c) return std::nullopt;
      LiveStep step;
      step.watch.push_back({&saved.reader->Changed(), saved.reader->Changed().Generation(), saved.reader});
      step.record = previewJson(previewOf(*saved.mapping, *saved.reader, *c));
      return step;
    });
  }

  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

// Waits until cond holds or limit passes, waking on each change of the reader. It also returns
// true on timeout, so callers render what they have. It returns false only when waitLive reports
// the request's context closed.
bool waitReader(const PageRequest& req, Reader& reader, Duration limit, const std::function<bool()>& cond) {
  const SteadyTime due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The generation is read before cond is checked, so a change between the check and the wait
    // still wakes the wait at once.
    const uint64_t seen = reader.Changed().Generation();
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) return true;
    // Any wake other than kClosed goes back round to check cond and the deadline again.
    LiveWake why = waitLive(req.ctx, {{&reader.Changed(), seen}}, due - now, nullptr);
    if (why == LiveWake::kClosed) return false;
  }
}

void addSourcePages(Router& routes, Agent& agent, PageDataFor page) {
  // Each route holds the pages for as long as the router lives.
  auto pages = std::make_shared<SourcePages>(agent, std::move(page));
  using Method = void (SourcePages::*)(const PageRequest&, httplib::Response&);
  // on turns a member function into a handler that calls it on the shared pages. For example,
  // on(&SourcePages::showMapping) serves GET /mapping.
  auto on = [pages](Method m) -> PageHandler {
    return [pages, m](const PageRequest& q, httplib::Response& s) { ((*pages).*m)(q, s); };
  };
  routes.Get("/connections", on(&SourcePages::showConnections));
  routes.Post("/connections/save", on(&SourcePages::saveConnection));
  routes.Post("/connections/delete", on(&SourcePages::deleteConnection));
  routes.Get("/connection", on(&SourcePages::showConnection));
  routes.Get("/connection/events", on(&SourcePages::connectionEvents));
  routes.Get("/mapping", on(&SourcePages::showMapping));
  routes.Post("/mapping/save", on(&SourcePages::saveMapping));
  routes.Post("/mapping/delete", on(&SourcePages::deleteMapping));
  routes.Get("/mapping/events", on(&SourcePages::mappingEvents));
}

}  // namespace tallywick
