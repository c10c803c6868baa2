// OPC UA sessions, reads and browsing against node-opcua's server, started
// by the tests on 127.0.0.1 (tests/opcua/opcua_server.cjs lists its nodes):
// trust in the server's certificate, the server's trust in ours, users, the
// reader's rounds and what they publish.
#include "devices/opcua_round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/text.h"
#include "devices/opcua_errors.h"
#include "devices/opcua_identity.h"
#include "devices/opcua_read.h"
#include "protocols/opcua/value_text.h"
#include "devices/opcua_session.h"
#include "devices/rounds.h"
#include "platform/posix/protect_posix.h"
#include "platform/protect.h"
#include "protocols/opcua/certificate.h"
#include "sources/reader.h"
#include "support/opcua_peer.h"

namespace tallywick {
namespace {

using testsupport::OpcuaPeer;
using namespace std::chrono_literals;

// Builds one 2048-bit self-signed identity on the first call and returns the same shared object
// afterwards, so every test and peer sees one certificate and thumbprint. The static's
// initialisation is thread-safe under C++ rules. If creation fails, the expectation fails and Cert
// and KeyPem stay empty.
std::shared_ptr<const Identity> TestIdentity() {
  static std::shared_ptr<const Identity> id = [] {
    auto cred = opcua::MakeSelfSignedCertificate("urn:localhost:tallywick:test-agent", "localhost", 2048);
    EXPECT_TRUE(cred.ok()) << cred.error().text();
    auto made = std::make_shared<Identity>();
    if (cred.ok()) {
      made->Cert = cred->certificate;
      made->KeyPem = cred->privateKeyPem;
    }
    made->Name = "Tallywick test agent";
    made->URI = "urn:localhost:tallywick:test-agent";
    // The thumbprint is taken from Cert as set above, empty when creation failed.
    made->Thumbprint = opcua::ThumbprintSha1(made->Cert);
    return made;
  }();
  return id;
}

IdentityGetter Getter() {
  // This getter never returns an error; "no identity" cases pass an empty IdentityGetter instead.
  return []() -> Result<std::shared_ptr<const Identity>> { return TestIdentity(); };
}

// `trusted` is the server fingerprint the connection trusts; empty means it trusts none. The ID is
// fixed, so every connection in these tests shares it.
Connection Opc(const OpcuaPeer& peer, const std::string& security, const std::string& trusted = "") {
  Connection c;
  c.ID = "c00000001";
  c.Name = "Line server";
  c.Type = "opcua";
  c.Endpoint = peer.endpoint();
  c.Security = security;
  c.ServerCert = trusted;
  c.PollMS = 100;
  return c;
}

Point Node(const std::string& id) {
  Point p;
  p.Node = id;
  return p;
}

// Only the identity getter is set; dial, readLimit and openLimit keep their defaults unless a test
// overrides them.
OpcuaRoundOptions Options() { return {.ident = Getter()}; }

// Polls `ok` until it holds or `limit` passes; never a measure of speed.
template <typename F>
bool WaitFor(F ok, Duration limit = std::chrono::seconds(30)) {
  // The deadline is fixed once. A condition already true returns at once without sleeping;
  // otherwise it is polled every 20 ms.
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Context::Background().SleepFor(std::chrono::milliseconds(20));
  }
  return true;
}

// Tests compare these texts exactly, so a change in wording must be made here too.
const std::string kFirstTrust = "trust the server's certificate on the connection's page first";
const std::string kChanged =
    "the server's certificate changed since you trusted it, so the agent stopped. Check it on the server, "
    "then "
    "trust the new one on the connection's page";

class OpcuaRoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("opcua-round");
    // Passwords are protected with a key of the test's own.
    SetProtectScopeForTesting(ProtectScope{dir_ + "/protect", 1000, "0123456789abcdef0123456789abcdef"});
  }
  void TearDown() override {
    SetProtectScopeForTesting(std::nullopt);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts a peer; the test fails at once when node-opcua is missing.
  static std::unique_ptr<OpcuaPeer> Start(std::vector<std::string> flags = {}, int port = 0) {
    auto peer = std::make_unique<OpcuaPeer>(flags, port);
    // EXPECT rather than ASSERT because this helper returns a value; callers assert on peer->error
    // again.
    EXPECT_TRUE(peer->error.empty()) << peer->error;
    return peer;
  }
  // The SHA-256 fingerprint in the same form that Connection::ServerCert is compared against.
  static std::string Sha(OpcuaPeer& peer) { return opcua::FingerprintSha256(peer.certificate()); }

  std::string dir_;
};

TEST_F(OpcuaRoundTest, EncryptedSessionWaitsForTrustAndSendsNothingBeforeIt) {
  auto peer = Start();
  ASSERT_TRUE(peer->error.empty());
  std::atomic<int> dials = 0;
  OpcuaRoundOptions o = Options();
  // Counting every TCP dial shows whether anything beyond the endpoint query reached the server.
  o.dial = [&](const Context& ctx, const std::string& address) {
    ++dials;
    return DialTCP(ctx, address);
  };
  const std::string sha = Sha(*peer);
  // Cases: never trusted gives the first-trust text. A different fingerprint gives "changed". The
  // lowercased true fingerprint must also count as changed, so the match is on exact text, not
  // ignoring case.
  struct Case {
    std::string name;
    std::string security;
    std::string trusted;
    std::string text;
    bool changed;
  } cases[] = {
      {"encrypt, never trusted", "encrypt", "", kFirstTrust, false},
      {"sign, trusted another", "sign", "AA:BB", kChanged, true},
      {"the fingerprint compares exactly", "encrypt", AsciiLower(sha), kChanged, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    dials = 0;
    auto got = dialOPC(Context::Background(), Getter(), Opc(*peer, tc.security, tc.trusted), o);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), tc.text);
    // The error carries the server certificate's details so the connection's page can show and
    // trust it.
    const TrustDetail* t = got.error().As<TrustDetail>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cert.SHA256, sha);
    EXPECT_EQ(t->cert.Thumbprint, opcua::ThumbprintSha1(peer->certificate()));
    EXPECT_EQ(t->cert.Name, "Tallywick test server");
    EXPECT_EQ(t->cert.Changed, tc.changed);
    // Exactly one dial: the endpoint query. No secure channel or password goes out before trust.
    EXPECT_EQ(dials, 1) << "only the endpoint query reached the server";
  }

  // With the real fingerprint trusted, both modes open a session and read.
  for (const char* security : {"encrypt", "sign"}) {
    SCOPED_TRACE(security);
    auto client = dialOPC(Context::Background(), Getter(), Opc(*peer, security, sha), o);
    ASSERT_TRUE(client.ok()) << client.error().text();
    std::map<std::string, Value> values;
    ASSERT_FALSE(readNodes(Context::Background(), **client, {"ns=1;s=Scalar.Double"}, values));
    // Fields here: a number, ok, no error, no text, type "Double".
    EXPECT_EQ(values["ns=1;s=Scalar.Double"], (Value{3.25, true, "", "", "Double"}));
    (*client)->Close(Context::Background().WithTimeout(2s));
  }
}

TEST_F(OpcuaRoundTest, SessionFailuresGiveTheirTexts) {
  auto plain = Start();
  // Four servers, each with its own flags and port, serve different refusal cases.
  auto noAnonymous = Start({"--no-anonymous"});
  auto clearOnly = Start({"--clear-password-only"});
  auto outdated = Start({"--outdated"});
  for (auto* p : {plain.get(), noAnonymous.get(), clearOnly.get(), outdated.get()})
    ASSERT_TRUE(p->error.empty());
  // Passwords are stored protected under the fixture's key; success is assumed by dereferencing.
  const std::string password = *protect("secret-1");
  const std::string wrong = *protect("not-the-password");
  struct Case {
    std::string name;
    OpcuaPeer* peer;
    std::string security;
    std::string user;
    std::string password;
    bool identity;
    std::string text;  // a prefix of the error; empty: the session opens
    bool rejected = false;
    bool untrusted = false;  // the connection trusts no certificate
  } cases[] = {
      {"encrypted with the password", plain.get(), "encrypt", "operator", password, true, ""},
      {"none with an encrypted password", plain.get(), "none", "operator", password, false, ""},
      {"anonymous, no security", plain.get(), "none", "", "", false, ""},
      // The password would be encrypted for whatever certificate the
      // unprotected endpoint list names.
      {"none with a password for an untrusted certificate", plain.get(), "none", "operator", password, false,
       "trust the server's certificate on the connection's page first", false, true},
      {"anonymous, no security, nothing trusted", plain.get(), "none", "", "", false, "", false, true},
      {"wrong password", plain.get(), "encrypt", "operator", wrong, true,
       "the server refused the user name or password (Bad"},
      {"unknown user", plain.get(), "sign", "nobody", password, true,
       "the server refused the user name or password (Bad"},
      {"password not ours", plain.get(), "encrypt", "operator", "bm12NPZke5UdG0ZrJX==", true,
       "could not unlock the saved password: "},
      {"no identity", plain.get(), "encrypt", "", "", false, "this agent has no certificate"},
      {"anonymous where a user is required", noAnonymous.get(), "none", "", "", false,
       "the server doesn't allow anonymous sign-in with this security; give a user name"},
      {"password only in clear", clearOnly.get(), "none", "operator", password, false,
       "the server would get the password unencrypted with this security; give its user name sign-in a "
       "security "
       "policy such as Basic256Sha256 on the server, or pick Encrypted"},
      {"an outdated policy", outdated.get(), "sign", "", "", true,
       "the server offers this security only with Basic256, which is outdated; turn on Basic256Sha256 on the "
       "server"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Untrusted cases trust nothing; the rest trust the peer's real fingerprint.
    Connection c = Opc(*tc.peer, tc.security, tc.untrusted ? "" : Sha(*tc.peer));
    c.User = tc.user;
    c.Password = tc.password;
    // An empty IdentityGetter stands for an agent with no certificate.
    auto got = dialOPC(Context::Background(), tc.identity ? Getter() : IdentityGetter{}, c, Options());
    if (tc.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      (*got)->Close(Context::Background().WithTimeout(2s));
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A prefix match, because the status name after "(Bad" can vary.
    EXPECT_TRUE(got.error().text().starts_with(tc.text)) << got.error().text();
    const OpcErrorDetail* d = got.error().As<OpcErrorDetail>();
    // None of these cases sets `rejected`, so none of these failures may be flagged as a refusal
    // of the agent's certificate.
    EXPECT_EQ(d && d->rejected, tc.rejected);
  }
}

TEST_F(OpcuaRoundTest, ValuesOfEveryKindAndPerNodeErrors) {
  // With --log-reads the server prints a "read N" line per request, which the chunking check below
  // reads.
  auto peer = Start({"--log-reads"});
  ASSERT_TRUE(peer->error.empty());
  auto client = dialOPC(Context::Background(), Getter(), Opc(*peer, "encrypt", Sha(*peer)), Options());
  ASSERT_TRUE(client.ok()) << client.error().text();
  struct Case {
    std::string node;
    Value want;
  } cases[] = {
      {"ns=1;s=Scalar.Boolean", {1, true, "", "true", "Boolean"}},
      {"ns=1;s=Scalar.SByte", {-12, true, "", "", "SByte"}},
      {"ns=1;s=Scalar.UInt16", {54321, true, "", "", "Uint16"}},
      {"ns=1;s=Scalar.UInt32", {3000000000.0, true, "", "", "Uint32"}},
      {"ns=1;s=Scalar.Int64", {-2, true, "", "", "Int64"}},
      {"ns=1;s=Scalar.UInt64", {4294967298.0, true, "", "", "Uint64"}},
      {"ns=1;s=Scalar.Float", {1.5, true, "", "", "Float"}},
      {"ns=1;s=Scalar.String", {0, false, "text, not a number", "Line 1 running", "String"}},
      {"ns=1;s=Scalar.LocalizedText", {0, false, "text, not a number", "Hello", "LocalizedText"}},
      {"ns=1;s=Scalar.DateTime",
       {0, false, "a date, not a number", opcua::DateTimeLocalText(133486382450000000LL), "DateTime"}},
      {"ns=1;s=Scalar.Guid", {0, false, "GUID, not a number", "", "GUID"}},
      {"ns=1;s=Scalar.NodeId", {0, false, "NodeID, not a number", "", "NodeID"}},
      {"ns=1;s=Array.Double", {0, false, "a list of values; pick one element", "", "Double"}},
      {"ns=1;s=Matrix.Int32", {0, false, "a list of values; pick one element", "", "Int32"}},
      {"ns=1;s=Uncertain",
       {0, false, "the server marks the value uncertain (UncertainInitialValue)", "", ""}},
      {"ns=1;s=NoSuchNode", {0, false, "no such node on the server (BadNodeIdUnknown)", "", ""}},
      {"i=85", {0, false, "a folder or object, not a value (BadAttributeIdInvalid)", "", ""}},
      {"ns=1;x=1", {0, false, "not a node id", "", ""}},
  };
  std::vector<std::string> ids;
  for (const Case& tc : cases) ids.push_back(tc.node);
  std::map<std::string, Value> values;
  // One call reads every node; per-node failures, including the malformed id, land in that node's
  // Value, and the call itself returns no error.
  ASSERT_FALSE(readNodes(Context::Background(), **client, ids, values));
  for (const Case& tc : cases) EXPECT_EQ(values[tc.node], tc.want) << tc.node;

  // 450 nodes go in requests of 200, 200 and 50.
  ids.clear();
  // 450 ids; each Many node's value equals its index, which the loop below checks.
  for (int i = 0; i < 450; i++) ids.push_back(Sprintf("ns=1;s=Many.%04d", i));
  std::map<std::string, Value> many;
  // Only log lines after this snapshot belong to the 450-node read.
  const std::string before = peer->output();
  ASSERT_FALSE(readNodes(Context::Background(), **client, ids, many));
  ASSERT_EQ(many.size(), 450u);
  for (int i = 0; i < 450; i++) EXPECT_EQ(many[ids[i]].V, i) << ids[i];
  peer->output();  // let the last lines arrive
  // The final "read 50" line marks the end of this read's log.
  ASSERT_TRUE(WaitFor([&] { return peer->output().find("read 50\n", before.size()) != std::string::npos; }));
  std::vector<std::string> reads;
  std::istringstream lines(peer->output().substr(before.size()));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("read ")) reads.push_back(line);
  }
  // 450 = 200 + 200 + 50, so the last three request lines must be exactly these, in this order.
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(reads.end() - 3, reads.end()),
            (std::vector<std::string>{"read 200", "read 200", "read 50"}));
  (*client)->Close(Context::Background().WithTimeout(2s));
}

TEST_F(OpcuaRoundTest, BrowsesFoldersWithACap) {
  auto peer = Start();
  ASSERT_TRUE(peer->error.empty());
  Connection c = Opc(*peer, "encrypt", Sha(*peer));
  auto client = dialOPC(Context::Background(), Getter(), c, Options());
  ASSERT_TRUE(client.ok()) << client.error().text();

  // Browsing Many stops at 300 items, in node order, and sets `more`.
  auto many = browseNode(Context::Background(), **client, "ns=1;s=Many", c);
  ASSERT_TRUE(many.ok()) << many.error().text();
  ASSERT_EQ(many->items.size(), 300u);
  EXPECT_TRUE(many->more);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(many->items[i].Node, Sprintf("ns=1;s=Many.%04d", i));
    EXPECT_EQ(many->items[i].Name, Sprintf("Many.%04d", i));
    EXPECT_TRUE(many->items[i].Variable);
  }

  auto objects = browseNode(Context::Background(), **client, "i=85", c);
  ASSERT_TRUE(objects.ok()) << objects.error().text();
  EXPECT_FALSE(objects->more);
  std::map<std::string, BrowseItem> byNode;
  for (const BrowseItem& b : objects->items) byNode[b.Node] = b;
  ASSERT_TRUE(byNode.count("ns=1;s=Many"));
  EXPECT_FALSE(byNode["ns=1;s=Many"].Variable);
  ASSERT_TRUE(byNode.count("ns=1;s=Scalar.Double"));
  EXPECT_TRUE(byNode["ns=1;s=Scalar.Double"].Variable);
  // The Objects folder is browsed in full: `more` is false, and it lists both folders and
  // variables.
  EXPECT_TRUE(byNode.count("i=2253")) << "the Server object";
  EXPECT_FALSE(byNode.count("i=85")) << "never the node itself";

  struct Case {
    std::string node;
    std::string err;
  } failures[] = {{"not an id", "not a node id"}, {"ns=1;s=NoSuchNode", "BadNodeIdUnknown"}};
  // Browse failures give their texts exactly, with no prefix.
  for (const Case& tc : failures) {
    auto got = browseNode(Context::Background(), **client, tc.node, c);
    ASSERT_FALSE(got.ok()) << tc.node;
    EXPECT_EQ(got.error().text(), tc.err);
  }
  (*client)->Close(Context::Background().WithTimeout(2s));
}

TEST_F(OpcuaRoundTest, RoundKeepsItsSessionBrowsesBesideItAndClosesWhenIdle) {
  auto peer = Start();
  ASSERT_TRUE(peer->error.empty());
  std::atomic<int> dials = 0;
  OpcuaRoundOptions o = Options();
  o.dial = [&](const Context& ctx, const std::string& address) {
    ++dials;
    return DialTCP(ctx, address);
  };
  // The round opens nothing until its first read; browsing before then returns the caller's
  // fallback text.
  auto round = newOpcuaRound(Opc(*peer, "encrypt", Sha(*peer)), o);
  EXPECT_EQ(round->browse(Context::Background(), "i=85", "not connected yet").error().text(),
            "not connected yet");

  // A watch without names connects, so the page can browse.
  RoundInput watchOnly;
  // A single empty watch has no nodes to read but still makes the round connect.
  watchOnly.watches.push_back(Watch{});
  RoundData first;
  ASSERT_FALSE(round->read(Context::Background(), watchOnly, first));
  EXPECT_TRUE(first.nodes.empty());
  auto browsed = round->browse(Context::Background(), "i=85", "not connected yet");
  ASSERT_TRUE(browsed.ok()) << browsed.error().text();
  EXPECT_FALSE(browsed->items.empty());

  // Node ids are keys exactly as written; the same text is read once.
  RoundInput in;
  // The duplicated Scalar.Int32 and the empty id leave three keys. The Int32 text, named by both a
  // point and the watch, is read once. The ns=0 node yields a list and so an error.
  in.points = {Node("ns=1;s=Scalar.Int32"), Node("ns=0;i=2255"), Node("ns=1;s=Scalar.Int32"), Node("")};
  Watch w;
  w.Nodes = {"ns=1;s=Scalar.Double", "ns=1;s=Scalar.Int32"};
  in.watches = {w};
  // Two rounds reuse one session; the dial count below proves no reconnect.
  for (int round_number = 0; round_number < 2; round_number++) {
    RoundData out;
    ASSERT_FALSE(round->read(Context::Background(), in, out));
    ASSERT_EQ(out.nodes.size(), 3u);
    EXPECT_EQ(out.nodes["ns=1;s=Scalar.Int32"].V, -123456789);
    EXPECT_EQ(out.nodes["ns=0;i=2255"].Err, "a list of values; pick one element");
    EXPECT_EQ(out.nodes["ns=1;s=Scalar.Double"].V, 3.25);
    EXPECT_EQ(out.pending, nullptr);
    EXPECT_FALSE(out.rejected);
  }
  EXPECT_EQ(dials, 2) << "one endpoint query and one session for all rounds";

  // Browsing while the round closes its session ends with the client's
  // error or a list, never worse.
  std::atomic<bool> stop = false;
  std::atomic<int> browses = 0;
  // One thread browses continuously while the main thread's empty round closes the session. Each
  // browse must end in a full list or the fallback text.
  std::thread browser([&] {
    while (!stop) {
      auto got = round->browse(Context::Background(), "ns=1;s=Many", "closed");
      if (got.ok()) {
        EXPECT_EQ(got->items.size(), 300u);
      }
      ++browses;
    }
  });
  // Ensures browsing is under way before the session closes.
  ASSERT_TRUE(WaitFor([&] { return browses > 0; }));
  RoundData idle;
  // An empty input (no points, no watches) makes the round close its idle session.
  ASSERT_FALSE(round->read(Context::Background(), RoundInput{}, idle));
  stop = true;
  browser.join();
  // Once closed, browse gives only the fallback text.
  EXPECT_EQ(round->browse(Context::Background(), "i=85", "closed").error().text(), "closed");
}

// Waits until the reader's state satisfies `ok`.
template <typename F>
bool Until(Reader& r, F ok, Duration limit = 30s) {
  // Polls the reader's published state until `ok` accepts it.
  return WaitFor([&] { return ok(r.State()); }, limit);
}

TEST_F(OpcuaRoundTest, ReaderPublishesPendingCertificatesAndFollowsANewServer) {
  auto peer = Start();
  ASSERT_TRUE(peer->error.empty());
  const int port = peer->port();
  const std::string first = Sha(*peer);
  ReaderOptions ro;
  // ro.second is shortened to 20 ms in each reader test here.
  ro.second = 20ms;
  ro.newRound = newRounds({.opcua = Options()});
  const std::vector<Point> points = {Node("ns=1;s=Scalar.Double")};

  // Not trusted yet: the reader waits with the certificate for the page.
  auto untrusted = Reader::startReader(points, nullptr, Getter(), Opc(*peer, "encrypt"), ro);
  ASSERT_TRUE(Until(*untrusted, [](const ReaderState& s) { return s.pending != nullptr; }));
  ReaderState s = untrusted->State();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.lastErr, kFirstTrust);
  EXPECT_EQ(s.pending->SHA256, first);
  EXPECT_FALSE(s.pending->Changed);
  EXPECT_FALSE(s.rejected);
  // The point's value carries the same error text as the reader state.
  EXPECT_EQ(untrusted->Value(points[0]).Err, s.lastErr);
  // Without a session the browser is told why.
  EXPECT_EQ(untrusted->Browse(Context::Background(), "i=85").error().text(), kFirstTrust);
  untrusted->Stop();

  // Trusted (a changed connection gets a new reader): it reads.
  auto r = Reader::startReader(points, nullptr, Getter(), Opc(*peer, "encrypt", first), ro);
  ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.ok; })) << r->State().lastErr;
  EXPECT_EQ(r->Value(points[0]).V, 3.25);
  EXPECT_EQ(r->State().pending, nullptr);
  auto listed = r->Browse(Context::Background(), "ns=1;s=Many");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->items.size(), 300u);
  EXPECT_TRUE(listed->more);

  // The server restarts with a new certificate: the reader stops with the
  // "changed" text and offers the new certificate, and no values.
  peer.reset();
  peer = Start({}, port);
  ASSERT_TRUE(peer->error.empty());
  const std::string second = Sha(*peer);
  ASSERT_NE(first, second);
  ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.pending != nullptr; })) << r->State().lastErr;
  s = r->State();
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.lastErr, kChanged);
  EXPECT_EQ(s.pending->SHA256, second);
  EXPECT_TRUE(s.pending->Changed);
  // A changed certificate must also stop values: the point is no longer OK.
  EXPECT_FALSE(r->Value(points[0]).OK);
  r->Stop();

  // A new reader trusting the second fingerprint reads again.
  auto again = Reader::startReader(points, nullptr, Getter(), Opc(*peer, "encrypt", second), ro);
  ASSERT_TRUE(Until(*again, [](const ReaderState& s) { return s.ok; })) << again->State().lastErr;
  EXPECT_EQ(again->Value(points[0]).V, 3.25);
  again->Stop();
}

TEST_F(OpcuaRoundTest, ReaderPublishesARejectedCertificateUntilTheServerTrustsIt) {
  // With --strict the server refuses unknown client certificates until TrustClient is called.
  auto peer = Start({"--strict"});
  ASSERT_TRUE(peer->error.empty());
  ReaderOptions ro;
  ro.second = 20ms;
  ro.newRound = newRounds({.opcua = Options()});
  const std::vector<Point> points = {Node("ns=1;s=Scalar.Int32")};
  auto r = Reader::startReader(points, nullptr, Getter(), Opc(*peer, "encrypt", Sha(*peer)), ro);
  ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.rejected; })) << r->State().lastErr;
  ReaderState s = r->State();
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(s.lastErr.starts_with("the server refused this agent's certificate (Bad")) << s.lastErr;
  // A server-side refusal publishes no pending certificate, because the server's own certificate
  // is trusted.
  EXPECT_EQ(s.pending, nullptr);

  // After the server trusts our certificate, the same reader recovers without a restart.
  ASSERT_TRUE(peer->TrustClient(TestIdentity()->Cert));
  ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.ok; })) << r->State().lastErr;
  EXPECT_FALSE(r->State().rejected);
  EXPECT_EQ(r->Value(points[0]).V, -123456789);
  r->Stop();
}

size_t OpenDescriptors() {
  size_t n = 0;
  // Counts entries in /proc/self/fd, which exists on Linux. The iterator's own descriptor is
  // included on each call alike.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST_F(OpcuaRoundTest, ReaderRecoversFromASilentServerWithoutKeepingDescriptors) {
  auto peer = Start();
  ASSERT_TRUE(peer->error.empty());
  OpcuaRoundOptions o = Options();
  // Short read and open limits let a paused server be noticed, and recovered from, within the
  // Until timeouts.
  o.readLimit = 1s;
  o.openLimit = 2s;
  ReaderOptions ro;
  ro.second = 20ms;
  ro.newRound = newRounds({.opcua = o});
  const std::vector<Point> points = {Node("ns=1;s=Scalar.Int32")};
  Connection c = Opc(*peer, "encrypt", Sha(*peer));
  auto r = Reader::startReader(points, nullptr, Getter(), c, ro);
  ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.ok; })) << r->State().lastErr;
  // The baseline is taken while one session is open.
  const size_t baseline = OpenDescriptors();
  for (int flap = 0; flap < 3; flap++) {
    SCOPED_TRACE(flap);
    // A paused server stays silent, so the reader must report "no answer from" the endpoint and
    // mark values not OK.
    peer->Pause();
    ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return !s.ok; }));
    EXPECT_EQ(r->State().lastErr, "no answer from " + c.Endpoint);
    EXPECT_FALSE(r->Value(points[0]).OK);
    peer->Resume();
    ASSERT_TRUE(Until(*r, [](const ReaderState& s) { return s.ok; })) << r->State().lastErr;
    EXPECT_EQ(r->Value(points[0]).V, -123456789);
  }
  // One session's socket now as before; a leak per flap would show.
  EXPECT_LE(OpenDescriptors(), baseline + 2);
  r->Stop();
}

}  // namespace
}  // namespace tallywick
