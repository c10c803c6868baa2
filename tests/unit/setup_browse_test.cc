// The OPC UA connection page: the path in its links, browsing from the
// Objects folder with live values, one node read as typed, the trust box and
// its post, and the alert when the server refuses the agent's certificate.
// The server is a scripted round, so every answer is known.
#include <gtest/gtest.h>

#include <mutex>

#include "setup_page/pages/browse.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

// Checks that parseBrowseQuery rebuilds the browsed node, its name and the trail back to Objects
// only from query fields. It also checks that browseHref writes those same fields back into a
// link, so a page needs no other state to know where it is.
TEST(BrowseQuery, ThePathLivesInTheLinks) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  // Each case pairs query fields with the node, name and trail the parse should give. The fields
  // are a vector, not a map, because repeated up and upname keys and their order decide the trail.
  struct Case {
    Q query;
    std::string node, name;
    // Trail ids and trail names kept as two parallel lists, so one comparison shows the whole path
    // when a case fails.
    std::vector<std::string> up, upNames;
  } cases[] = {
      // Without "node" the page shows the Objects folder with no path.
      {{{"name", "Line 1"}, {"up", "i=85"}, {"upname", "Objects"}}, "i=85", "", {}, {}},
      {{{"node", ""}, {"up", "i=85"}}, "i=85", "", {}, {}},
      {{{"node", "ns=2;s=Line1"}, {"name", "Line 1"}, {"up", "i=85"}, {"upname", ""}},
       "ns=2;s=Line1", "Line 1", {"i=85"}, {""}},
      // Three "up" and two "upname": all three unnamed.
      {{{"node", "n"}, {"up", "a"}, {"up", "b"}, {"up", "c"}, {"upname", "A"}, {"upname", "B"}},
       "n", "", {"a", "b", "c"}, {"", "", ""}},
      {{{"node", "n"}, {"up", "a"}, {"upname", "A"}, {"up", "b"}, {"upname", "B"}}, "n", "", {"a", "b"}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    Values v;
    // Fields go in exactly as listed, so repeated keys reach the parser in the order a browser
    // would send them.
    for (const auto& [k, val] : c.query) v.Add(k, val);
    const browseQuery q = parseBrowseQuery(v);
    EXPECT_EQ(q.Node, c.node);
    EXPECT_EQ(q.Name, c.name);
    std::vector<std::string> up, names;
    // The trail is flattened into ids and names so each can be compared against the case's two
    // lists in one step.
    for (const trailNode& t : q.Up) {
      up.push_back(t.Node);
      names.push_back(t.Name);
    }
    // The node id goes with the failure message to tell which case went wrong, since several cases
    // share the Objects default.
    EXPECT_EQ(up, c.up) << c.node;
    EXPECT_EQ(names, c.upNames) << c.node;
  }

  // A path of 35 keeps the last 30.
  Values v;
  v.Add("node", "n");
  // Adds thirty-five up fields numbered 0 to 34. Keeping the last thirty drops 0 to 4, so the
  // trail should run from ns=1;i=5 to ns=1;i=34.
  for (int i = 0; i < 35; i++) v.Add("up", "ns=1;i=" + std::to_string(i));
  const browseQuery q = parseBrowseQuery(v);
  // ASSERT rather than EXPECT, so front() and back() are never called on a trail of the wrong
  // size.
  ASSERT_EQ(q.Up.size(), kMaxTrail);
  EXPECT_EQ(q.Up.front().Node, "ns=1;i=5");
  EXPECT_EQ(q.Up.back().Node, "ns=1;i=34");

  // The expected link is id, then name, then node, then one up/upname pair per trail step. Values
  // are form-escaped: '=' as %3D, ';' as %3B, a space as '+', and '&' as %26. An unnamed step
  // still writes an empty upname, so the ids and names stay paired by position.
  EXPECT_EQ(browseHref("c1", "ns=2;s=A B", "A B", {{"i=85", ""}, {"ns=2;s=L", "L&1"}}).text(),
            "/connection?id=c1&name=A+B&node=ns%3D2%3Bs%3DA+B&up=i%3D85&upname=&up=ns%3D2%3Bs%3DL&upname=L%261");
  // With an empty name and no trail, only id and node are written.
  EXPECT_EQ(browseHref("c1", "i=85", "", {}).text(), "/connection?id=c1&node=i%3D85");
}

// Builds an OPC UA connection named Press server that polls every 1000 ms. Security defaults to
// encrypt unless the caller names another.
Connection opc(const std::string& endpoint, const std::string& security = "encrypt") {
  Connection c;
  c.Name = "Press server";
  c.Type = "opcua";
  c.Endpoint = endpoint;
  c.Security = security;
  c.PollMS = 1000;
  return c;
}

// What the scripted server holds; changed by the tests while the agent runs.
struct ScriptedServer {
  // Guards every field below. ScriptedRound's read and browse lock it, and so does each test that
  // edits the script while pages are being served.
  std::mutex mu;
  // Children by node id. A missing key makes browse fail with BadNodeIdUnknown, while a present
  // but empty list is a node with nothing under it.
  std::map<std::string, std::vector<BrowseItem>> children;
  // Values by node id. A node missing here is answered with an error Value, not a failed round.
  std::map<std::string, Value> values;
  std::optional<ServerCert> cert;  // presented under security
  // Set to make read fail as a refusal of the agent's certificate, once the server-certificate
  // check has passed.
  bool refusesAgent = false;
};

// A Round that answers from the shared ScriptedServer instead of a network. read decides the
// phase: it stops for an untrusted server certificate, stops for a refused agent, or connects and
// fills values. browse works only after a read has marked the session connected, and close ends
// that session again.
class ScriptedRound : public Round {
 public:
  ScriptedRound(const Connection& c, std::shared_ptr<ScriptedServer> s) : conn_(c), server_(std::move(s)) {}

  // The certificate check runs before the refusal check. A server that is both untrusted and
  // refusing therefore shows the trust box first, and only a read past both checks marks the
  // session connected.
  Error read(const Context&, const RoundInput& in, RoundData& out) override {
    std::lock_guard lock(server_->mu);
    // Any presented certificate whose SHA256 differs from the fingerprint stored on this round's
    // connection stops the round here.
    if (server_->cert && server_->cert->SHA256 != conn_.ServerCert) {
      ServerCert shown = *server_->cert;
      // Changed is set only when something was trusted before. With nothing stored, 11:22 is asked
      // about as a new server; with 33:44 stored and 55:66 presented, the page says the
      // certificate changed.
      shown.Changed = !conn_.ServerCert.empty();
      // The presented certificate travels back in the round data. This is how the page gets the
      // thumbprint and sha256 it shows in the trust box.
      out.pending = std::make_shared<const ServerCert>(shown);
      return Error::New("trust the server's certificate on the connection's page first");
    }
    if (server_->refusesAgent) {
      // rejected marks this failure apart from other read errors, so the page can draw the
      // rejected phase with its own help.
      out.rejected = true;
      return Error::New("the server refused this agent's certificate (BadSecurityChecksFailed)");
    }
    // sessionMu_ is taken while server_->mu is held. browse releases sessionMu_ before it takes
    // server_->mu, so the two locks are never held there together.
    std::lock_guard session(sessionMu_);
    connected_ = true;
    // Writes one node's entry into the output, giving unknown nodes an error Value so one missing
    // node does not fail the whole round.
    auto put = [&](const std::string& node) {
      auto it = server_->values.find(node);
      out.nodes[node] = it != server_->values.end() ? it->second : Value{.Err = "no such node on the server"};
    };
    // Every node asked for, whether as a point or inside any watch, gets an entry in out.nodes.
    for (const Point& p : in.points) put(p.Node);
    for (const Watch& w : in.watches) {
      for (const std::string& n : w.Nodes) put(n);
    }
    return {};
  }
  // Ends the session, so browse answers with the caller's not-connected text until the next
  // successful read.
  void close() override {
    std::lock_guard session(sessionMu_);
    connected_ = false;
  }
  // Refuses with the caller's own text until a read has connected. A node missing from the script
  // gives BadNodeIdUnknown, which the page quotes after "Can't browse yet".
  Result<BrowseList> browse(const Context&, const std::string& node, const std::string& notConnected) override {
    {
      // The inner scope releases sessionMu_ before server_->mu is taken below.
      std::lock_guard session(sessionMu_);
      if (!connected_) return Error::New(notConnected);
    }
    std::lock_guard lock(server_->mu);
    BrowseList list;
    auto it = server_->children.find(node);
    if (it == server_->children.end()) return Error::New("BadNodeIdUnknown");
    for (const BrowseItem& item : it->second) {
      // The list stops at 300 items and sets more only when a further item exists. ns=1;s=Many has
      // 301 children, so items i=0 to i=299 are returned with more set. Exactly 300 children would
      // end the loop with more still false.
      if (list.items.size() == 300) {
        list.more = true;
        break;
      }
      list.items.push_back(item);
    }
    return list;
  }

 private:
  // Copied when the round is built, so a fingerprint stored later reaches reads only through a
  // newly built round.
  const Connection conn_;
  const std::shared_ptr<ScriptedServer> server_;
  std::mutex sessionMu_;
  // False until a read passes both checks; browse reads it under sessionMu_.
  bool connected_ = false;
};

// Fixture that replaces the agent's round factory with ScriptedRound over one shared
// ScriptedServer, so every page request sees the tree, values and certificate set here.
class BrowsePageTest : public SourcePagesTest {
 protected:
  void SetUp() override {
    SourcePagesTest::SetUp();
    server_ = std::make_shared<ScriptedServer>();
    // Objects holds one folder and one variable. The third field is true for variables, and only
    // those get a type and value cell.
    server_->children["i=85"] = {{"ns=1;s=Line1", "Line 1", false}, {"ns=1;s=Speed", "Speed", true}};
    server_->children["ns=1;s=Line1"] = {{"ns=1;s=Line1.Count", "Count", true}, {"ns=1;s=Line1.Tank", "Tank", false}};
    // An empty list, unlike a missing key, browses without error and draws "Nothing under this
    // node."
    server_->children["ns=1;s=Line1.Tank"] = {};
    // 301 children, one more than browse returns, to bring up the more-children note.
    for (int i = 0; i < 301; i++) server_->children["ns=1;s=Many"].push_back({"ns=1;i=" + std::to_string(i), "v", true});
    server_->values["ns=1;s=Speed"] = Value{.V = 12.5, .OK = true, .Type = "Double"};
    server_->values["ns=1;s=Line1.Count"] = Value{.V = 42, .OK = true, .Type = "Int32"};
    // A text value has Err set and also carries Text and Type, so the page can show the text even
    // though it is not a number.
    server_->values["ns=1;s=Text"] = Value{.Err = "text, not a number", .Text = "<b>hi</b>", .Type = "String"};
    // The factory captures the shared server, so each round the agent builds sees the tests' later
    // edits.
    rounds_ = [s = server_](const Connection& c) -> std::unique_ptr<Round> {
      return std::make_unique<ScriptedRound>(c, s);
    };
  }
  std::string AddServer() {
    // Saved with security none. No certificate is presented unless a test calls Present, so reads
    // go straight to values.
    auto id = agent_->SaveConnection("", opc("opc.tcp://127.0.0.1:4840", "none"));
    EXPECT_TRUE(id.ok()) << id.error().text();
    // Returns an empty id when the save failed, after the EXPECT above has recorded the error.
    return id.ok() ? *id : "";
  }
  // Replaces the presented certificate under the lock. ValidUntil is sixty years past the clock's
  // epoch.
  void Present(const std::string& sha) {
    std::lock_guard lock(server_->mu);
    server_->cert = ServerCert{.Name = "Press OPC server", .SHA256 = sha, .Thumbprint = "AA:BB:CC",
                               .ValidUntil = SystemTime{} + std::chrono::hours(24 * 365 * 60)};
  }
  // Fetches /connection with the query, records a failure if there is no answer or the status is
  // not 200, and returns the body or an empty string.
  std::string Page(const std::string& query) {
    auto res = Get("/connection?" + query);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
  std::shared_ptr<ScriptedServer> server_;
};

TEST_F(BrowsePageTest, BrowsesDownFromObjectsWithLiveValuesAndThePath) {
  StartPages();
  const std::string id = AddServer();
  // With no node field the page browses i=85 and shows the trail as Objects alone, in bold.
  std::string b = Page("id=" + id);
  EXPECT_TRUE(Has(b, "Connection · OPC UA"));
  EXPECT_TRUE(Has(b, "<h1>Press server</h1>"));
  EXPECT_TRUE(Has(b, "data-phase=\"ok\"")) << b;
  EXPECT_TRUE(Has(b, "<p id=\"trail\"><b>Objects</b></p>"));
  // A folder links down with the Objects folder as its path; a variable shows its value live.
  EXPECT_TRUE(Has(b, "<tr><td><a href=\"/connection?id=" + id +
                         "&amp;name=Line+1&amp;node=ns%3D1%3Bs%3DLine1&amp;up=i%3D85&amp;upname=\">Line 1</a></td>"
                         "<td class=\"mono\">ns=1;s=Line1</td><td>folder</td>"))
      << b;
  // Speed's row carries its node id in data-node and shows its type and its first value, 12.5.
  EXPECT_TRUE(Has(b, "<tr data-node=\"ns=1;s=Speed\"><td>Speed</td><td class=\"mono\">ns=1;s=Speed</td>"
                     "<td>Double</td><td data-f=\"value\">12.5</td></tr>"));
  // Two children, far under the 300 limit, so the more-children note is absent.
  EXPECT_FALSE(Has(b, "more children"));

  // One level down: the crumb leads back to Objects, the child carries both steps.
  b = Page("id=" + id + "&name=Line%201&node=ns%3D1%3Bs%3DLine1&up=i%3D85&upname=");
  // Objects turns into a link carrying only id and node, since it is the top of the trail and has
  // no trail of its own.
  EXPECT_TRUE(Has(b, "<p id=\"trail\"><a href=\"/connection?id=" + id +
                         "&amp;node=i%3D85\">Objects</a> / <b>Line 1</b></p>"))
      << b;
  EXPECT_TRUE(Has(b, "<td data-f=\"value\">42</td>"));
  EXPECT_TRUE(Has(b, "node=ns%3D1%3Bs%3DLine1.Tank&amp;up=i%3D85&amp;upname=&amp;up=ns%3D1%3Bs%3DLine1&amp;upname=Line+1"));
  // The read form repeats the path.
  EXPECT_TRUE(Has(b, "<input type=\"hidden\" name=\"up\" value=\"i=85\"><input type=\"hidden\" name=\"upname\" value=\"\">"));

  // A node whose child list is empty.
  b = Page("id=" + id + "&node=ns%3D1%3Bs%3DLine1.Tank");
  EXPECT_TRUE(Has(b, "Nothing under this node."));
  b = Page("id=" + id + "&node=ns%3D1%3Bs%3DMany");
  EXPECT_TRUE(Has(b, "This node has more children than the page lists."));
  // i=299 is the 300th and last item listed; i=300 is cut off by browse.
  EXPECT_TRUE(Has(b, "data-node=\"ns=1;i=299\""));
  EXPECT_FALSE(Has(b, "data-node=\"ns=1;i=300\""));
  // A node the script does not know. browse's error text is quoted on the page, and the phase
  // stays connecting.
  b = Page("id=" + id + "&node=ns%3D1%3Bs%3DGone");
  EXPECT_TRUE(Has(b, "Can&#39;t browse yet: BadNodeIdUnknown.")) << b;
  EXPECT_TRUE(Has(b, "data-phase=\"connecting\""));
}

TEST_F(BrowsePageTest, ReadsOneTypedNodeAndRefusesANonNode) {
  StartPages();
  const std::string id = AddServer();
  // one reads a single typed node. ns=1;s=Text carries text with markup, which must be shown
  // escaped and followed by its type.
  std::string b = Page("id=" + id + "&one=ns%3D1%3Bs%3DText");
  EXPECT_TRUE(Has(b, "Value now: <b id=\"one\">&lt;b&gt;hi&lt;/b&gt;</b> (String)")) << b;
  // ns=2;x=1 is refused as a node id. The page quotes it and reads nothing, so no "Value now" line
  // appears.
  b = Page("id=" + id + "&one=ns%3D2%3Bx%3D1");
  EXPECT_TRUE(Has(b, "&#34;ns=2;x=1&#34; is not a node id")) << b;
  EXPECT_FALSE(Has(b, "Value now:"));

  // The stream sends the variables' values and the typed node.
  const std::string ev = EventWith("/connection/events?id=" + id + "&one=ns%3D1%3Bs%3DLine1.Count", "\"one\":\"42\"");
  // The event is an event from the stream whose data contains "one":"42"; it is decoded as JSON
  // here.
  auto j = DecodeJson(ev);
  ASSERT_TRUE(j.ok()) << ev;
  EXPECT_EQ((*j)["phase"], "ok");
  // Values are keyed by node id and sent as text, so 12.5 arrives as the string "12.5".
  EXPECT_EQ((*j)["values"]["ns=1;s=Speed"], "12.5");
  EXPECT_EQ((*j)["one"], "42");
}

TEST_F(BrowsePageTest, TrustingTheServerStoresItsFingerprintAndReadsFollow) {
  StartPages();
  // Presented before the connection is saved, so the first read finds a certificate with nothing
  // stored and the box asks about a new server.
  Present("11:22");
  Connection c = opc("opc.tcp://127.0.0.1:4840");
  auto saved = agent_->SaveConnection("", c);
  ASSERT_TRUE(saved.ok());
  const std::string id = *saved;
  std::string b = Page("id=" + id);
  EXPECT_TRUE(Has(b, "data-phase=\"trust\"")) << b;
  EXPECT_TRUE(Has(b, "<h2>Trust this server?</h2>"));
  EXPECT_TRUE(Has(b, "<dd id=\"thumbprint\">AA:BB:CC</dd>"));
  EXPECT_TRUE(Has(b, "<input type=\"hidden\" name=\"sha256\" value=\"11:22\">"));
  // The browse error quotes the refusal text that ScriptedRound::read returns.
  EXPECT_TRUE(Has(b, "Can&#39;t browse yet: trust the server&#39;s certificate on the connection&#39;s page first."));

  // The server presents another certificate while the page is open; the
  // reader's next round sees it.
  Present("33:44");
  // The reader's next round shows 33:44 in the form, while the post below still carries the old
  // 11:22.
  EXPECT_TRUE(Has(Page("id=" + id), "value=\"33:44\""));
  // Trusting a fingerprint the server no longer presents still redirects to the page, but stores
  // nothing and leaves a notice.
  auto res = Post("/connections/trust", {{"id", id}, {"sha256", "11:22"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/connection?id=" + id);
  EXPECT_EQ(agent_->Snapshot().Notice,
            "The server's certificate changed while the page was open. Check the one shown now before trusting it.");
  EXPECT_EQ(agent_->Sources().connection(id)->ServerCert, "");

  // Trusting the fingerprint now shown stores it on the connection and in the sources file.
  res = Post("/connections/trust", {{"id", id}, {"sha256", "33:44"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(agent_->Sources().connection(id)->ServerCert, "33:44");
  EXPECT_TRUE(Has(SourcesText(), "\"serverCert\": \"33:44\"")) << SourcesText();
  // With 33:44 both stored and presented, read passes and Speed's value is drawn.
  b = Page("id=" + id);
  EXPECT_TRUE(Has(b, "data-phase=\"ok\"")) << b;
  EXPECT_TRUE(Has(b, "<td data-f=\"value\">12.5</td>"));

  // A renewed certificate: the box says it changed.
  Present("55:66");
  // 33:44 is stored, so Changed is set for 55:66 and the heading says the certificate changed.
  b = Page("id=" + id);
  EXPECT_TRUE(Has(b, "<h2>The server&#39;s certificate changed</h2>")) << b;

  // No reader for the id: back to the list, nothing stored.
  res = Post("/connections/trust", {{"id", "nosuch"}, {"sha256", "55:66"}});
  // An id with no reader sends the post back to the connections list.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Location"), "/connections");
  // Without the form token nothing is trusted.
  res = Post("/connections/trust", {{"id", id}, {"sha256", "55:66"}}, false);
  // The false argument drops the form token. The post is not a 303, and the stored fingerprint
  // stays 33:44.
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 303);
  EXPECT_EQ(agent_->Sources().connection(id)->ServerCert, "33:44");
}

TEST_F(BrowsePageTest, ARefusedAgentCertificateShowsWhereItIs) {
  StartPages();
  {
    std::lock_guard lock(server_->mu);
    // No certificate is presented, so read gets past the trust check and reaches the refusal.
    server_->refusesAgent = true;
  }
  const std::string id = AddServer();
  const std::string b = Page("id=" + id);
  EXPECT_TRUE(Has(b, "data-phase=\"rejected\"")) << b;
  EXPECT_TRUE(Has(b, "The server refused this agent&#39;s certificate."));
  // The page names the agent's own certificate file, taken from OpcuaCertPath.
  EXPECT_TRUE(Has(b, "<dd id=\"cert-path\">" + agent_->OpcuaCertPath() + "</dd>"));
  EXPECT_TRUE(Has(b, "Quarantined Certificates"));
  // Retry is a plain link back to the same page, which runs a new read.
  EXPECT_TRUE(Has(b, "<a href=\"/connection?id=" + id + "\">Retry</a>"));
}

TEST_F(BrowsePageTest, ThePickerBrowsesInTheDrawerAndPicksVariables) {
  {
    std::lock_guard lock(server_->mu);
    // Added before StartPages, so the first browse already lists a child whose name is markup.
    server_->children["i=85"].push_back({"ns=1;s=Evil", "<img src=x onerror=alert(1)>", true});
    // LocalizedText with text set, which the picker counts as text, a good fit for a part number.
    server_->values["ns=1;s=Evil"] = Value{.Err = "text, not a number", .Text = "<b>hi</b>", .Type = "LocalizedText"};
  }
  StartPages();
  const std::string id = AddServer();
  // for=part names what the picked value will fill, and so decides each row's fit text and whether
  // it is marked good.
  auto res = Get("/pick?id=" + id + "&for=part");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  std::string b = res->body;
  EXPECT_TRUE(Has(b, "data-fragment=\"pickbrowse\"")) << b;
  EXPECT_TRUE(Has(b, "data-phase=\"ok\""));
  EXPECT_TRUE(Has(b, "<p class=\"trail\"><b>Objects</b></p>"));
  // A folder loads into the drawer; a variable is a row to pick, with its fit.
  EXPECT_TRUE(Has(b, "<a href=\"/connection?id=" + id +
                         "&amp;name=Line+1&amp;node=ns%3D1%3Bs%3DLine1&amp;up=i%3D85&amp;upname=\" data-load=\"1\">"
                         "Line 1</a></td><td>folder</td>"))
      << b;
  // Speed is a Double, so for the part field its fit says it is not text and it carries no
  // data-good.
  EXPECT_TRUE(Has(b, "<tr data-key=\"ns=1;s=Speed\" data-name=\"Speed\" data-type=\"Double\" "
                     "data-fit=\"Not text: the part number is usually a text value holding the program or job.\">"));
  // The hostile name is escaped inside the data-name attribute, and LocalizedText counts as a good
  // fit.
  EXPECT_TRUE(Has(b, "data-key=\"ns=1;s=Evil\" data-name=\"&lt;img src=x onerror=alert(1)&gt;\" "
                     "data-type=\"LocalizedText\" data-fit=\"Text: a good fit for the part number.\" data-good=\"1\">"));
  EXPECT_TRUE(Has(b, "<td data-f=\"value\">&lt;b&gt;hi&lt;/b&gt;</td>"));
  // No raw "<img" anywhere in the body shows the name was escaped in every place it is drawn.
  EXPECT_FALSE(Has(b, "<img"));
  EXPECT_TRUE(Has(b, "Show only names with"));

  // One level down with a pasted node id: the form keeps the folder, the node is selected.
  res = Get("/pick?id=" + id + "&for=count&name=Line%201&node=ns%3D1%3Bs%3DLine1&up=i%3D85&upname=&one=" +
            QueryEscape("ns=1;s=Line1.Count"));
  ASSERT_TRUE(res);
  b = res->body;
  EXPECT_TRUE(Has(b, "<a href=\"/connection?id=" + id + "&amp;node=i%3D85\" data-load=\"1\">Objects</a> / "
                     "<b>Line 1</b>"))
      << b;
  EXPECT_TRUE(Has(b, "<input type=\"hidden\" name=\"node\" value=\"ns=1;s=Line1\">"));
  // The pasted node's row takes its id as its name and carries data-one. Int32 is judged a whole
  // number, a good fit for a count.
  EXPECT_TRUE(Has(b, "data-key=\"ns=1;s=Line1.Count\" data-name=\"ns=1;s=Line1.Count\" data-type=\"Int32\" "
                     "data-fit=\"A whole number: a good fit, if it counts up as the machine runs.\" data-good=\"1\" "
                     "data-first=\"1\" data-one=\"1\">"))
      << b;
  // Links in the drawer point at the browse page, which takes no for field.
  EXPECT_FALSE(Has(b, "for=count")) << "the live query is the browse page's";

  // A folder that is empty, and one that is cut short.
  b = Get("/pick?id=" + id + "&for=count&node=" + QueryEscape("ns=1;s=Line1.Tank"))->body;
  EXPECT_TRUE(Has(b, "Nothing under this node.")) << b;
  b = Get("/pick?id=" + id + "&for=count&node=" + QueryEscape("ns=1;s=Many"))->body;
  // The picker's more-children text differs from the page's: it suggests pasting a node id to
  // reach children past the limit.
  EXPECT_TRUE(Has(b, "This node has more children than the list shows. Paste the node id below to read one that "
                     "isn&#39;t shown."))
      << b;
}

TEST_F(BrowsePageTest, ThePickerSendsTrustToTheConnectionsPage) {
  // Presented before StartPages and before the connection exists, so the picker's first round
  // stops at trust.
  Present("11:22");
  StartPages();
  const std::string id = AddServer();
  std::string b = Get("/pick?id=" + id + "&for=rule")->body;
  EXPECT_TRUE(Has(b, "data-phase=\"trust\"")) << b;
  EXPECT_TRUE(Has(b, "The agent doesn&#39;t trust this server yet. Check and trust its certificate on the <a href=\""
                     "/connection?id=" + id + "\" target=\"_blank\" rel=\"noopener\">connection&#39;s page</a>, then "
                     "come back to the mapping."))
      << b;
  // No rows to pick while the server is untrusted.
  EXPECT_FALSE(Has(b, "data-key="));
  // The picker links to the connection's page for trust and carries no form to post a fingerprint.
  EXPECT_FALSE(Has(b, "name=\"sha256\"")) << "trust is given on the connection's page only";

  {
    std::lock_guard lock(server_->mu);
    // Dropping the certificate and turning on the refusal moves the next round to the rejected
    // phase.
    server_->cert.reset();
    server_->refusesAgent = true;
  }
  b = Get("/pick?id=" + id + "&for=rule")->body;
  EXPECT_TRUE(Has(b, "data-phase=\"rejected\"")) << b;
  EXPECT_TRUE(Has(b, "The server refused this agent&#39;s certificate. The <a href=\"/connection?id=" + id +
                     "\" target=\"_blank\" rel=\"noopener\">connection&#39;s page</a> says how to trust it on the "
                     "server."));
}

}  // namespace
}  // namespace tallywick
