/*
 * Serves the OPC UA browse page of a connection: the children of one node with live values, a read
 * of one typed node id, and boxes for certificate trust or rejection. The query carries the node,
 * its name and the trail of ancestors as paired "up" and "upname" values; parseBrowseQuery reads
 * them, and folderFields and browseHref write them back. browseWatch adds a watch so the reader
 * holds a session and reads the listed variables. A page view waits for rounds, takes the reader's
 * state and then drops its watch, while browseEvents keeps its own watch for the life of the
 * stream. trustServer trusts a pending certificate only when its SHA-256 still matches the one
 * posted from the page.
 */
#include "setup_page/pages/browse.h"

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "devices/opcua_checks.h"
#include "devices/opcua_identity.h"
#include "setup_page/assets.h"
#include "setup_page/html/describe.h"
#include "setup_page/html/pieces.h"
#include "setup_page/pages/connection.h"
#include "setup_page/pages/s7.h"
#include "setup_page/pages/tags.h"
#include "setup_page/server/live_stream.h"
#include <httplib.h>

namespace tallywick {
namespace {

// How long a page view waits for the reader's first round, and then for
// one more round that reads what it watches.
constexpr auto kBrowseWait = std::chrono::seconds(5);
constexpr auto kValueWait = std::chrono::seconds(3);

// Shown when the page posts a certificate that is no longer pending, or one whose SHA-256 differs
// from the pending one.
constexpr char kChangedWhileOpen[] =
    "The server's certificate changed while the page was open. Check the one shown now before trusting it.";

// A Point with only Node set: the key for reader.Value and the input to validateNode.
Point nodePoint(const std::string& node) { return Point{.Node = node}; }

// The Objects node always shows as "Objects"; any other node shows its name, or its id when the
// name is empty.
std::string nodeLabel(const std::string& node, const std::string& name) {
  if (node == kObjectsNode) return "Objects";
  return name.empty() ? node : name;
}

// Keeps every value given for key in the order they came, so repeated "up" and "upname" entries
// can be paired by position.
std::vector<std::string> all(const Values& query, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : query.items()) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void hidden(Html& h, std::string_view name, const std::string& value) {
  h.Void("input", {Attr("type", "hidden"), Attr("name", name), Attr("value", value)});
}

// Needs data.Pending to be set, since it is dereferenced. The form posts the connection id and the
// certificate's SHA-256, which trustServer compares against the reader's pending one.
void drawTrustBox(Html& h, const pageData& d, const browseData& data) {
  const ServerCert& cert = *data.Pending;
  h.Open("div", {Attr("class", "box"), Attr("id", "trust")});
  h.Elem("h2", cert.Changed ? "The server's certificate changed" : "Trust this server?");
  if (cert.Changed) {
    h.Elem("p", "This is not the certificate you trusted before, so the agent stopped reading. That is expected "
                "after the server's certificate was renewed or the server was reinstalled. Otherwise check with "
                "whoever runs the server before you trust it.");
  } else {
    h.Elem("p", "This is the certificate the server presented. Compare its thumbprint with the one in the "
                "server's own settings, then trust it once.");
  }
  h.Open("dl");
  h.Elem("dt", "Name").Elem("dd", cert.Name);
  h.Elem("dt", "Thumbprint (SHA-1)").Elem("dd", {Attr("id", "thumbprint")}, cert.Thumbprint);
  h.Elem("dt", "Valid until").Elem("dd", FormatLocal(cert.ValidUntil, "%Y-%m-%d"));
  h.Close("dl");
  h.Elem("p", "If the server's certificate ever changes, the agent stops and asks again instead of connecting.");
  h.Open("form", {Attr("method", "post"), Attr("action", Url("/connections/trust"))});
  csrfField(h, d.CSRF);
  hidden(h, "id", data.Conn.ID);
  hidden(h, "sha256", cert.SHA256);
  h.Open("div", {Attr("class", "actions")});
  h.Elem("button", {Attr("type", "submit")}, "Trust");
  h.Elem("a", {Attr("href", Url("/connections"))}, "Not now");
  h.Close("div").Close("form").Close("div");
}

void drawRejected(Html& h, const browseData& data) {
  h.Open("div", {Attr("class", "box bad"), Attr("id", "rejected"), Attr("role", "alert")});
  h.Elem("p", {Attr("class", "bad")}, "The server refused this agent's certificate.");
  h.Elem("p", "That is normal the first time: a server has to trust a new client once. Find this agent's "
              "certificate among the server's rejected or quarantined certificates, trust it, then reload this "
              "page.");
  h.Open("dl");
  // Me stays empty when the agent's identity could not be read, and then only the file path is
  // listed.
  if (data.Me) {
    h.Elem("dt", "Certificate").Elem("dd", data.Me->Name);
    h.Elem("dt", "Thumbprint (SHA-1)").Elem("dd", {Attr("id", "my-thumbprint")}, data.Me->Thumbprint);
  }
  h.Elem("dt", "File").Elem("dd", {Attr("id", "cert-path")}, data.CertPath);
  h.Close("dl");
  h.Open("ul");
  h.Elem("li", "KEPServerEX: open OPC UA Configuration from the tray icon, then Trusted Clients; select this "
               "agent's certificate and choose Trust.");
  h.Elem("li", "Ignition: on the Gateway's web page go to Config, OPC UA, Security, and trust it under "
               "Quarantined Certificates.");
  h.Elem("li", "Other servers, such as FactoryTalk Optix or a Siemens S7-1500: look for rejected client "
               "certificates in the server's OPC UA security settings. Some servers want the certificate file "
               "above imported into their trusted list instead.");
  h.Close("ul");
  // The Retry link loads the connection page again, which browses anew.
  h.Open("p").Elem("a", {Attr("href", Url("/connection").Query("id", data.Conn.ID))}, "Retry").Close("p");
  h.Close("div");
}

// A browse error wins over any rows, and an empty listing gets a one-line message instead of an
// empty table.
void drawChildren(Html& h, const browseData& data) {
  if (!data.BrowseError.empty()) {
    h.Elem("p", {Attr("class", "bad"), Attr("id", "browse-error")}, "Can't browse yet: " + data.BrowseError + ".");
    return;
  }
  if (data.Rows.empty()) {
    h.Elem("p", "Nothing under this node.");
    return;
  }
  h.Open("table", {Attr("id", "node-list")}).Open("thead").Open("tr");
  h.Elem("th", "Name").Elem("th", "Node id").Elem("th", "Type").Elem("th", "Value");
  h.Close("tr").Close("thead").Open("tbody");
  for (const browseRow& r : data.Rows) {
    // Only variable rows carry data-node; the script uses it to put the streamed value in that
    // row's value cell.
    h.Open("tr", {Attr::If(r.Variable, Attr("data-node", r.Node))});
    // Only folders have an Href; a variable's name is plain text.
    if (!r.Href) {
      h.Elem("td", r.Name);
    } else {
      h.Open("td").Elem("a", {Attr("href", *r.Href)}, r.Name).Close("td");
    }
    h.Elem("td", {Attr("class", "mono")}, r.Node);
    h.Elem("td", r.Variable ? r.Type : "folder");
    h.Elem("td", {Attr("data-f", "value")}, r.Variable ? r.Value : "");
    h.Close("tr");
  }
  h.Close("tbody").Close("table");
  // More means the server had children beyond those listed; the read box below can still reach
  // them.
  if (data.More) {
    h.Elem("p", {Attr("id", "more")},
           "This node has more children than the page lists. Type the node id below to read one that isn't shown.");
  }
}

// The GET form repeats the current folder through folderFields, so reading a node keeps the page
// on the same folder and trail. An error replaces the value line, and the value is shown only when
// a node id survived validation.
void drawReadOne(Html& h, const browseData& data) {
  const browseQuery& q = data.Query;
  h.Elem("h2", "Read a node");
  h.Open("form", {Attr("method", "get"), Attr("action", Url("/connection"))});
  hidden(h, "id", data.Conn.ID);
  folderFields(h, q);
  h.Open("div", {Attr("class", "actions")});
  h.Open("label").Elem("span", "Node id");
  h.Void("input", {Attr("type", "text"), Attr("name", "one"), Attr("value", q.One), Attr("spellcheck", "false")});
  h.Close("label");
  h.Elem("button", {Attr("type", "submit")}, "Read");
  h.Close("div").Close("form");
  if (!data.OneError.empty()) {
    h.Elem("p", {Attr("class", "bad"), Attr("role", "alert")}, data.OneError);
  } else if (!q.One.empty()) {
    h.Open("p").Text("Value now: ").Elem("b", {Attr("id", "one")}, data.OneValue);
    if (!data.OneType.empty()) h.Text(" (" + data.OneType + ")");
    h.Close("p");
  }
}

}  // namespace

// With no node the page is the Objects folder and any trail is ignored. Names pair with ups by
// position only when both counts match; otherwise every name is empty. Only the last kMaxTrail ups
// are kept: with three more than that, i starts at 3 and the three nearest the root are dropped.
browseQuery parseBrowseQuery(const Values& query) {
  browseQuery q;
  q.One = std::string(TrimSpace(query.Get("one")));
  const std::string node = query.Get("node");
  if (node.empty()) return q;  // the Objects folder, with no path
  q.Node = node;
  q.Name = query.Get("name");
  const std::vector<std::string> up = all(query, "up"), names = all(query, "upname");
  const bool named = up.size() == names.size();
  for (size_t i = up.size() > kMaxTrail ? up.size() - kMaxTrail : 0; i < up.size(); i++) {
    q.Up.push_back(trailNode{.Node = up[i], .Name = named ? names[i] : ""});
  }
  return q;
}

// Each up is written with an upname, even an empty one, so the two counts stay equal and the next
// parse keeps the names.
void folderFields(Html& h, const browseQuery& q) {
  hidden(h, "node", q.Node);
  if (!q.Name.empty()) hidden(h, "name", q.Name);
  for (const trailNode& t : q.Up) {
    hidden(h, "up", t.Node);
    hidden(h, "upname", t.Name);
  }
}

// path is the list of ancestors of node, each becoming an up/upname pair after the node.
Url browseHref(const std::string& id, const std::string& node, const std::string& name,
               const std::vector<trailNode>& path) {
  Url u("/connection");
  u.Query("id", id);
  if (!name.empty()) u.Query("name", name);
  u.Query("node", node);
  for (const trailNode& t : path) u.Query("up", t.Node).Query("upname", t.Name);
  return u;
}

// Returns the listing together with an unwatch function that the caller must call when done
// reading.
browseListing browseWatch(const Context& ctx, Reader& reader, Duration limit, const std::string& node,
                          const std::string& one) {
  browseListing out;
  // An empty watch makes the reader open its session even when nothing maps
  // to the connection, so there is a session to browse on.
  std::function<void()> empty = reader.AddWatch(Watch{});
  // The browse is tried whether or not a round came within limit; a failure is kept as the
  // listing's error text.
  waitNextRound(ctx, reader, limit);
  if (auto got = reader.Browse(ctx, node); got.ok()) {
    out.Items = std::move(got->items);
    out.More = got->more;
  } else {
    out.Error = got.error().text();
  }
  Watch w;
  for (const BrowseItem& item : out.Items) {
    if (item.Variable) w.Nodes.push_back(item.Node);
  }
  if (!one.empty()) w.Nodes.push_back(one);
  // With nothing to read, the empty watch itself is handed back, so the session stays open until
  // the caller unwatches.
  if (w.Nodes.empty()) {
    out.unwatch = std::move(empty);
    return out;
  }
  // The new watch is added before the empty one is removed, so the reader never drops to no
  // watches and closes its session in between.
  out.unwatch = reader.AddWatch(std::move(w));
  empty();
  return out;
}

// Returns nullopt when the request's context ends during the waits, and the caller then renders
// nothing. A node id that fails validation becomes OneError and is cleared, so it is neither
// watched nor read.
std::optional<browseData> browseDataFor(Agent& agent, const Context& ctx, Reader& reader, browseData data,
                                        const Values& query, const std::string& rawQuery) {
  data.Query = parseBrowseQuery(query);
  browseQuery& q = data.Query;
  data.Here = nodeLabel(q.Node, q.Name);
  data.Live = rawQuery;
  if (!q.One.empty()) {
    if (Error e = validateNode(nodePoint(q.One))) {
      data.OneError = e.text();
      q.One.clear();
    }
  }
  browseListing listing = browseWatch(ctx, reader, kBrowseWait, q.Node, q.One);
  bool here = !ctx.Done();
  // A second round is waited for only when there is something to read; its result decides whether
  // the page is still wanted.
  if (here && (!listing.Items.empty() || !q.One.empty())) here = waitNextRound(ctx, reader, kValueWait);
  // Taken while the page's watch still holds the reader, so the state says
  // how the reads this page asked for went.
  const ReaderState state = reader.State();
  listing.unwatch();
  if (!here) return std::nullopt;

  data.BrowseError = listing.Error;
  // Crumb i links to Up[i] with the ups before it as its trail: with Up [A, B], B's link carries
  // only A.
  for (size_t i = 0; i < q.Up.size(); i++) {
    const std::vector<trailNode> above(q.Up.begin(), q.Up.begin() + static_cast<std::ptrdiff_t>(i));
    data.Trail.push_back(crumb{.Label = nodeLabel(q.Up[i].Node, q.Up[i].Name),
                               .Href = browseHref(data.Conn.ID, q.Up[i].Node, q.Up[i].Name, above)});
  }
  // The children's trail is every up plus the node shown now, so opening a folder goes one level
  // deeper.
  std::vector<trailNode> path = q.Up;
  path.push_back(trailNode{.Node = q.Node, .Name = q.Name});
  for (const BrowseItem& item : listing.Items) {
    browseRow r{.Name = item.Name, .Node = item.Node, .Variable = item.Variable};
    if (item.Variable) {
      // Read after the waits, so the values are those of the rounds this page asked for.
      const Value v = reader.Value(nodePoint(item.Node));
      r.Value = s7Shown(v);
      r.Type = v.Type;
    } else {
      r.Href = browseHref(data.Conn.ID, item.Node, item.Name, path);
    }
    data.Rows.push_back(std::move(r));
  }
  data.More = listing.More;
  if (!q.One.empty()) {
    const Value v = reader.Value(nodePoint(q.One));
    data.OneValue = s7Shown(v);
    data.OneType = v.Type;
  }
  std::tie(data.State, data.StateOK) = readerText(data.Conn.PollMS, state);
  data.Phase = tagsPhase(state, data.BrowseError.empty());
  data.Pending = state.pending;
  data.Rejected = state.rejected;
  // The agent's identity and certificate path are fetched only when the server rejected the agent,
  // because only the rejection box shows them.
  if (data.Rejected) {
    if (auto me = agent.OpcuaIdentity(); me.ok()) data.Me = *me;
    data.CertPath = agent.OpcuaCertPath();
  }
  return data;
}

void drawBrowse(Html& h, const pageData& d, const browseData& data) {
  const Connection& c = data.Conn;
  // data-live reuses this page's query, so the stream watches the same node and typed id.
  h.Open("section", {Attr("id", "browse"), Attr("data-live", "/connection/events?" + data.Live),
                     Attr("data-phase", data.Phase)});
  h.Elem("p", {Attr("class", "label")}, "Connection · OPC UA");
  h.Elem("h1", c.Name);
  h.Elem("p", {Attr("class", "help")},
         "Folders open to show the server's values. To map a value, use Find on the machine's mapping page. "
         "Values are live while this page is open. The agent never writes to the server.");
  drawConnectionFacts(h, connectionAddress(c), data.Text, data.State, data.StateOK, data.Machines);
  if (data.Pending) drawTrustBox(h, d, data);
  if (data.Rejected) drawRejected(h, data);

  h.Elem("h2", "Browse");
  h.Open("p", {Attr("id", "trail")});
  // Each ancestor is a link followed by " / ", and the current node is bold and not a link.
  for (const crumb& cr : data.Trail) h.Elem("a", {Attr("href", cr.Href)}, cr.Label).Text(" / ");
  h.Elem("b", data.Here);
  h.Close("p");
  drawChildren(h, data);
  drawReadOne(h, data);
  h.Open("p").Elem("a", {Attr("href", Url("/connections"))}, "All connections").Close("p");
  h.Close("section");
  h.InlineScript(d.Nonce, assets::kTagsJs);
}

void showBrowse(Agent& agent, const PageRequest& req, httplib::Response& res, pageData d, Reader& reader,
                const Connection& conn, std::vector<std::string> machines) {
  browseData base{.Conn = conn, .Text = connectionText(conn), .Machines = std::move(machines)};
  std::optional<browseData> data =
      browseDataFor(agent, req.ctx, reader, std::move(base), req.form.query, queryText(req.form.query));
  // Nothing is rendered when the request ended while waiting.
  if (!data) return;
  render(res, 200, std::move(d), [data = std::move(*data)](Html& h, const pageData& p) { drawBrowse(h, p, data); });
}

// An invalid typed id is dropped quietly here; the page view has already shown its error.
void browseEvents(Agent& agent_ref, const PageRequest& req, httplib::Response& res) {
  const std::string id = req.form.query.Get("id");
  browseQuery q = parseBrowseQuery(req.form.query);
  if (!q.One.empty() && validateNode(nodePoint(q.One))) q.One.clear();
  // Stream holds what lasts across steps; its destructor removes the watch once the last copy of
  // the step function is gone.
  struct Stream {
    std::shared_ptr<Reader> reader;
    std::function<void()> unwatch;
    std::vector<BrowseItem> items;
    bool browsed = false;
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
    if (!c || !reader) return std::nullopt;
    // A changed connection gets a new reader; a failed browse is tried
    // again at every step until the server answers. The reader may have
    // closed its session between the page's view and this stream (nothing
    // else read from it), and opening a secured one takes a while: waiting
    // only briefly would fail the browse, flip the phase and make the page
    // load itself again, over and over.
    if (reader != st->reader || !st->browsed) {
      st->reader = reader;
      browseListing listing = browseWatch(ctx, *reader, kBrowseWait, q.Node, q.One);
      st->items = std::move(listing.Items);
      // A failed browse leaves browsed false, so the next step browses again.
      st->browsed = listing.Error.empty();
      // The old watch is removed only after browseWatch has added the new one, so the reader keeps
      // its session.
      if (st->unwatch) st->unwatch();
      st->unwatch = std::move(listing.unwatch);
    }
    LiveStep step;
    // Watching Changed at its current generation lets the next step come after the reader reports
    // a change.
    step.watch.push_back({&reader->Changed(), reader->Changed().Generation(), reader});
    const ReaderState state = reader->State();
    auto [text, ok] = readerText(c->PollMS, state);
    Json values = Json::object();
    for (const BrowseItem& item : st->items) {
      // Values are keyed by node id, matching the data-node attribute on each table row.
      if (item.Variable) values[item.Node] = s7Shown(reader->Value(nodePoint(item.Node)));
    }
    step.record = Json{{"state", text},
                       {"stateOk", ok},
                       {"phase", tagsPhase(state, st->browsed)},
                       {"values", values},
                       {"one", q.One.empty() ? std::string() : s7Shown(reader->Value(nodePoint(q.One)))}};
    return step;
  });
}

// Without a reader for the id the browser goes to the connection list. A missing pending
// certificate or a different SHA-256 becomes a notice, as does an error from TrustServer, and
// every other path returns to the connection page.
void trustServer(Agent& agent, const PageRequest& req, httplib::Response& res) {
  const std::string id = req.form.PostValue("id");
  std::shared_ptr<Reader> reader = agent.Reader(id);
  if (!reader) {
    redirect(res, Url("/connections"));
    return;
  }
  const ReaderState state = reader->State();
  if (!state.pending || state.pending->SHA256 != req.form.PostValue("sha256")) {
    agent.setNotice(kChangedWhileOpen);
  } else if (Error e = agent.TrustServer(id, state.pending->SHA256)) {
    agent.setNotice(e.text());
  }
  redirect(res, Url("/connection").Query("id", id));
}

}  // namespace tallywick
