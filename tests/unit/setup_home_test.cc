// The page skeleton, the home page in each of its states, the settings page
// and the home page's live record.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "setup_page/html/helpers.h"
#include "setup_page/html/html.h"
#include "setup_page/html/page.h"
#include "setup_page/pages/home.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;
using testsupport::LocalTime;

// Shown as "2026-03-04 9:05:07 AM" and "2026-03-04 9:30:00 PM".
const SystemTime kPaired = LocalTime(2026, 3, 4, 9, 5, 7);
const SystemTime kPinged = LocalTime(2026, 3, 4, 21, 30, 0);

// A home page with nothing paired and no pairing under way. Both add flags are on, the CSRF token
// and nonce are fixed at 32 hex digits, and Settings.Server equals Server, so no server-mismatch
// warning appears.
pageData Base() {
  pageData d;
  d.Tab = "machines";
  d.CSRF = "00112233445566778899aabbccddeeff";
  d.Nonce = "ffeeddccbbaa99887766554433221100";
  d.Product = "Corvanta";
  d.Version = "0.6.0";
  d.DeviceName = "LINE-PC-1";
  d.Server = "https://app.corvanta.com";
  d.Settings.Server = "https://app.corvanta.com";
  d.Settings.Port = 47100;
  d.Settings.ConfigPath = "/var/lib/tallywick-agent/config.json";
  d.LogDir = "/var/lib/tallywick-agent/logs";
  d.CanAdd = true;
  d.CanAddMeter = true;
  return d;
}

// A machine paired to the server the settings name, so it draws no mismatch warning. It has never
// pinged, since LastPingAt is left at its default and reads "not yet", and its 60 s interval shows
// as "1 min".
MachineView Machine(std::string id, std::string name) {
  MachineView m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Server = "https://app.corvanta.com";
  m.Interval = 60s;
  m.PairedAt = kPaired;
  return m;
}

// A meter built like Machine's, with unit "kWh", rate unit "kW" and no send yet, so its last-sent
// time reads "not yet".
MeterView Meter(std::string id, std::string name) {
  MeterView m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Utility = "electricity";
  m.Unit = "kWh";
  m.RateUnit = "kW";
  m.Server = "https://app.corvanta.com";
  m.PairedAt = kPaired;
  return m;
}

// The text as it appears in the page's HTML.
bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// A button of a form on the page.
bool HasButton(const std::string& page, const std::string& text) {
  // Matching the whole button markup keeps "Add a machine" from also matching "Add another
  // machine" or any longer label.
  return Has(page, "<button type=\"submit\">" + text + "</button>");
}

// Each text is checked on its own, so a failure names the exact piece that is missing or
// unexpected.
void ExpectTexts(const std::string& page, const std::vector<std::string>& present,
                 const std::vector<std::string>& absent) {
  for (const auto& t : present) EXPECT_TRUE(Has(page, t)) << "missing: " << t;
  for (const auto& t : absent) EXPECT_FALSE(Has(page, t)) << "unexpected: " << t;
}

TEST(SetupHomeTest, NotPaired) {
  pageData d = Base();
  std::string page = drawPage(d);
  ExpectTexts(
      page,
      {"Not paired", "Pair this device with a machine or a meter", "Pair a machine", "Pair a meter",
       "no password or API key is stored on this PC", "electricity, gas, water or compressed air"},
      {"Enter this code in", "Sending for", "Machines on this PC", "Meters on this PC", "Add another machine",
       "Add a utility meter", "Add a machine<", "of the agent is out."});
  // The notice paragraph is always drawn, empty and hidden, so the live script has a place to put
  // a later notice.
  EXPECT_NE(page.find("<p id=\"notice\" class=\"notice\" role=\"status\" hidden></p>"), std::string::npos);
  // The page must not reload itself unless a pairing is under way.
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos);
}

// The same code box serves both kinds; only the wording names the kind being paired.
TEST(SetupHomeTest, PairingShowsTheCode) {
  for (std::string kind : {"machine", "meter"}) {
    SCOPED_TRACE(kind);
    pageData d = Base();
    d.Pairing = true;
    d.CanAdd = d.CanAddMeter = false;
    d.Code = "K7Q-2MX";
    d.PairKind = kind;
    // CodeExpiry is shown through when(), which gives the PM text expected below.
    d.CodeExpiry = kPinged;
    d.PairURL = "https://app.corvanta.com/app/settings/devices?code=K7Q-2MX";
    std::string page = drawPage(d);
    ExpectTexts(page,
                {"Enter this code in Corvanta", "K7Q-2MX", "Settings &gt; Devices",
                 "pick the " + kind + " to send for", "The code works until 2026-03-04 9:30:00 PM",
                 "This page updates by itself once the code is entered.", "Cancel"},
                {"Not paired", "Pair a machine", "Add another machine", "Add a utility meter"});
    EXPECT_NE(page.find("aria-label=\"Pairing\""), std::string::npos);
    EXPECT_NE(page.find("<div class=\"code\" aria-label=\"Pairing code\">K7Q-2MX</div>"), std::string::npos);
    EXPECT_NE(
        page.find("<a href=\"https://app.corvanta.com/app/settings/devices?code=K7Q-2MX\" target=\"_blank\""),
        std::string::npos);
    EXPECT_NE(page.find("action=\"/cancel\""), std::string::npos);
    // While pairing, the page reloads every 3 seconds, so it changes on its own once the code is
    // entered.
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"3\">"), std::string::npos);
  }
}

// A single machine gets a "Sending for" heading instead of a table title. With no Reads entry it
// offers "Map data" rather than "Edit mapping".
TEST(SetupHomeTest, OneMachineNeverPinged) {
  pageData d = Base();
  d.Machines = {Machine("m1", "Press 4")};
  std::string page = drawPage(d);
  ExpectTexts(page,
              {"1 machine · paired", "Sending for Press 4", "Machine", "Reads from", "Every", "Last ping",
               "paired 2026-03-04 9:05:07 AM", "Tallywick only", "Map data", "1 min", "not yet", "Unpair",
               "Add another machine", "Add a utility meter", "its own token", "just sends its tallywick"},
              {"Machines on this PC", "1 machines", "Edit mapping", "Not paired", "Add a machine<"});
  EXPECT_NE(page.find("<tr id=\"m-m1\">"), std::string::npos);
  EXPECT_NE(page.find("href=\"/mapping?machine=m1\""), std::string::npos);
  // Cells that the live record fills are drawn even when empty, but hidden, so later updates find
  // their data-f target.
  EXPECT_NE(page.find("<span data-f=\"result\" class=\"bad\" hidden></span>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"sub\" data-f=\"queued\" hidden></div>"), std::string::npos);
  EXPECT_NE(
      page.find("name=\"machine\" value=\"m1\"><button type=\"submit\" aria-label=\"Unpair Press 4\">Unpair"),
      std::string::npos);
}

// With two machines the table gets its title, and each mapped machine shows its connection and
// field count. Only the machine whose PairedWith differs from the settings server warns.
TEST(SetupHomeTest, TwoMachinesWithEveryCell) {
  pageData d = Base();
  MachineView a = Machine("m1", "Press 4");
  a.LastPingAt = kPinged;
  a.LastPingOK = true;
  a.Queued = 1;
  a.Sent = "run · 120 cycles";
  a.Interval = 90s;
  MachineView b = Machine("m2", "Lathe");
  b.LastPingAt = kPinged;
  b.LastPingOK = false;
  b.Queued = 12;
  b.Notice = "The machine's controller did not answer.";
  b.PairedWith = "https://eu.corvanta.com";
  b.Server = "https://eu.corvanta.com";
  d.Machines = {a, b};
  // A Reads entry holds the connection name and the field count; 3 gives the plural "fields" and 1
  // the singular.
  d.Reads["m1"] = {"Line PLC", 3};
  d.Reads["m2"] = {"", 1};  // its connection was deleted
  // A page-level notice makes the notice paragraph visible with its text.
  d.Notice = "Pairing failed: the code expired. Pair again.";
  std::string page = drawPage(d);
  ExpectTexts(
      page,
      {"2 machines · paired", "Machines on this PC", "Line PLC", "3 fields mapped", "1 field mapped",
       "Edit mapping", "run · 120 cycles", "1 min 30 s", "2026-03-04 9:30:00 PM", "accepted", "failed",
       "1 reading waiting to send", "12 readings waiting to send",
       "The machine&#39;s controller did not answer.",
       "Paired with https://eu.corvanta.com, but the settings file names https://app.corvanta.com. This "
       "machine keeps sending to https://eu.corvanta.com; unpair it and pair again to switch.",
       "Pairing failed: the code expired. Pair again."},
      {"Sending for", "Map data", "Tallywick only"});
  // The result class follows LastPingOK: "good" for accepted and "bad" for failed.
  EXPECT_NE(page.find("<span data-f=\"result\" class=\"good\">accepted</span>"), std::string::npos);
  EXPECT_NE(page.find("<span data-f=\"result\" class=\"bad\">failed</span>"), std::string::npos);
  EXPECT_NE(page.find("<p id=\"notice\" class=\"notice\" role=\"status\">Pairing failed"), std::string::npos);
  // The interval column is marked to hide on narrow screens.
  EXPECT_NE(page.find("class=\"narrow-hide\">Every</th>"), std::string::npos);
  // Only the machine paired elsewhere warns.
  EXPECT_EQ(page.find("Paired with"), page.rfind("Paired with"));
}

// With only meters, the meter table is shown and each utility is joined with its units, leaving
// out an empty RateUnit. A meter with no MeterReads entry reads "Not read yet" and offers "Map
// data".
TEST(SetupHomeTest, MetersWithoutMachines) {
  pageData d = Base();
  MeterView e = Meter("e1", "Main feed");
  e.Last = "12.5 kWh";
  e.LastSentAt = kPinged;
  e.LastSentOK = true;
  MeterView gone = Meter("e2", "Air");
  gone.Utility = "air";
  gone.RateUnit = "";
  gone.Unit = "m³";
  // For a meter, a Server that differs from the settings server is enough to draw the mismatch
  // warning.
  gone.Server = "https://eu.corvanta.com";
  d.Meters = {e, gone};
  d.MeterReads["e1"] = "Meter bus";
  std::string page = drawPage(d);
  ExpectTexts(
      page,
      {"2 meters · paired", "Meters on this PC", "Meter", "Last sent", "Electricity · kWh, kW",
       "Compressed air · m³", "Meter bus", "Not read yet", "Edit mapping", "Map data", "12.5 kWh", "accepted",
       "oldest first", "Add a machine<", "Add another meter",
       "Paired with https://eu.corvanta.com, but the settings file names https://app.corvanta.com. This "
       "meter keeps sending to https://eu.corvanta.com; unpair it and pair again to switch."},
      {"Not paired", "Add a utility meter", "Add another machine", "Machines on this PC"});
  EXPECT_NE(page.find("<tr id=\"e-e1\">"), std::string::npos);
  // Meter links and unpair forms use their own paths and a "meter" field, apart from the machine
  // ones.
  EXPECT_NE(page.find("href=\"/meter?meter=e2\""), std::string::npos);
  EXPECT_NE(page.find("action=\"/meter/unpair\""), std::string::npos);
  EXPECT_NE(page.find("name=\"meter\" value=\"e1\""), std::string::npos);

  // With both add flags off, no add button is drawn even though meters are paired.
  d.CanAdd = d.CanAddMeter = false;
  page = drawPage(d);
  ExpectTexts(page, {}, {"Add another meter", "Add a machine"});
}

// Which pair or add buttons appear depends on what is already paired. Every case still has a form
// that posts kind=meter.
TEST(SetupHomeTest, MeterPairingIsOfferedBesideMachines) {
  struct Case {
    std::string name;
    bool machine, meter;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"not paired", false, false, {"Pair a machine", "Pair a meter"}},
      {"a machine", true, false, {"Add another machine", "Add a utility meter"}},
      {"a meter", false, true, {"Add a machine", "Add another meter"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pageData d = Base();
    if (c.machine) d.Machines = {Machine("m1", "Press 4")};
    if (c.meter) d.Meters = {Meter("e1", "Main feed")};
    std::string page = drawPage(d);
    for (const auto& b : c.buttons) EXPECT_TRUE(HasButton(page, b)) << b;
    EXPECT_TRUE(Has(page, "<input type=\"hidden\" name=\"kind\" value=\"meter\"><button type=\"submit\">"));
  }
}

// An Update version draws the update box beside the running Version. Its text is updatehow's
// sentence followed by a note that pairings, connections and settings stay.
TEST(SetupHomeTest, UpdateBox) {
  pageData d = Base();
  d.Update = "0.7.0";
  d.Download = "https://app.corvanta.com/download";
  std::string page = drawPage(d);
  ExpectTexts(
      page,
      {"Version 0.7.0 of the agent is out.", "This PC runs 0.6.0.", "See what&#39;s new and download it",
       "To update, download the new tallywick-agent.exe and run tallywick-agent.exe install in a "
       "terminal opened as administrator, as the first time. It replaces this version and restarts "
       "the service. The pairings, connections and settings stay as they are."},
      {});
  EXPECT_NE(page.find("<a href=\"https://app.corvanta.com/download\" target=\"_blank\""), std::string::npos);
}

// Every value that reaches the page carries markup, quotes and an ampersand, to show that each is
// written as text. Values are entity-escaped in element text and attributes, and percent-encoded
// inside a link's query.
TEST(SetupHomeTest, ValuesAreTextEverywhere) {
  const std::string evil = "<script>alert(\"x\")</script> & 'q'";
  pageData d = Base();
  MachineView m = Machine(evil, evil);
  m.Notice = evil;
  m.Sent = evil;
  m.PairedWith = evil;
  d.Machines = {m};
  d.Reads[evil] = {evil, 2};
  MeterView e = Meter(evil, evil);
  e.Utility = evil;
  e.Last = evil;
  d.Meters = {e};
  d.MeterReads[evil] = evil;
  d.Notice = evil;
  d.DeviceName = evil;
  d.Update = evil;
  // A download link with the javascript: scheme must not appear at all, not even escaped.
  d.Download = "javascript:alert(1)";
  d.Pairing = true;
  d.Code = evil;
  d.PairURL = evil;
  d.Settings.Server = evil;
  std::string page = drawPage(d);
  // The only scripts are ours, and no value made an element or attribute.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("alert(\""), std::string::npos);
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;"),
            std::string::npos);
  EXPECT_NE(page.find("<tr id=\"m-&lt;script&gt;"), std::string::npos);
  // Inside the mapping link's query, the id is percent-encoded with '+' for spaces, so no raw '&'
  // or quote is left.
  EXPECT_NE(page.find("href=\"/mapping?machine=%3Cscript%3Ealert%28%22x%22%29%3C%2Fscript%3E+%26+%27q%27\""),
            std::string::npos);
  EXPECT_NE(page.find("<footer>Corvanta Agent 0.6.0 · &lt;script&gt;"), std::string::npos);
  std::smatch script;
  // The first script tag sets the expected form. The loop then requires every "<script" on the
  // page to be exactly that tag with the page's nonce.
  ASSERT_TRUE(std::regex_search(page, script, std::regex("<script nonce=\"[0-9a-f]{32}\">")));
  const std::string tag = script.str();
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    EXPECT_EQ(page.compare(at, tag.size(), tag), 0) << page.substr(at, 60);
  }

  // The settings page draws no script at all, yet it still escapes the server value it lists.
  d.Tab = "settings";
  page = drawPage(d);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<dd>&lt;script&gt;alert"), std::string::npos);
}

// The settings page lists the agent's values. "(not created, defaults in use)" follows the
// settings path only while ConfigFound is false.
TEST(SetupHomeTest, SettingsPage) {
  pageData d = Base();
  d.Tab = "settings";
  d.Settings.LogPings = true;
  d.Settings.KeepDays = 14;
  std::string page = drawPage(d);
  ExpectTexts(page,
              {"Settings",
               "This agent",
               "Device",
               "LINE-PC-1",
               "Version",
               "0.6.0",
               "Corvanta",
               "https://app.corvanta.com",
               "Setup page port",
               "47100",
               "Log pings",
               "yes",
               "Keep logs",
               "14 days",
               "Logs",
               "/var/lib/tallywick-agent/logs",
               "Settings file",
               "/var/lib/tallywick-agent/config.json (not created, defaults in use)",
               "then restart the Corvanta Agent service",
               "machines already paired keep sending to the address that paired them"},
              {"Not paired"});
  EXPECT_NE(page.find("<dt>Log pings</dt><dd>yes</dd>"), std::string::npos);
  d.Settings.LogPings = false;
  d.Settings.ConfigFound = true;
  page = drawPage(d);
  EXPECT_NE(page.find("<dt>Log pings</dt><dd>no</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dd>/var/lib/tallywick-agent/config.json</dd>"), std::string::npos);
}

// For each tab, this checks which header link is marked current and whether main and the footer
// are wide. It also checks whether the home script and the shared scripts are included, and
// whether the content callback runs.
TEST(SetupHomeTest, SkeletonTabsAndFooter) {
  struct Case {
    std::string tab, current;
    bool wide, script, content;
  };
  // Connection-related tabs mark Connections as current, and mapping and meter draw wide. For
  // machines, settings and an unknown tab the page draws its own content, so the callback is not
  // called.
  const Case cases[] = {
      {"machines", "/", false, true, false},
      {"mapping", "/", true, false, true},
      {"meter", "/", true, false, true},
      {"connections", "/connections", false, false, true},
      {"connection", "/connections", false, false, true},
      {"browse", "/connections", false, false, true},
      {"tags", "/connections", false, false, true},
      {"addresses", "/connections", false, false, true},
      {"settings", "/settings", false, false, false},
      // A tab no header row names draws the home page under no current tab.
      {"elsewhere", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    pageData d = Base();
    d.Tab = c.tab;
    bool drawn = false;
    std::string page = drawPage(d, [&](Html& h, const pageData&) {
      drawn = true;
      h.Elem("p", "own content");
    });
    EXPECT_NE(page.find("<title>Corvanta Agent</title>"), std::string::npos);
    EXPECT_NE(page.find(">TALLYWICK AGENT<"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/\"" + std::string(c.current == "/" ? " aria-current=\"page\"" : "") +
                        ">Machines and meters</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"/connections\"" +
                        std::string(c.current == "/connections" ? " aria-current=\"page\"" : "") +
                        ">Connections</a>"),
              std::string::npos);
    EXPECT_NE(
        page.find("<a href=\"/settings\"" +
                  std::string(c.current == "/settings" ? " aria-current=\"page\"" : "") + ">Settings</a>"),
        std::string::npos);
    // aria-current appears at most once, and only when a header tab matches.
    EXPECT_EQ(page.find(" aria-current="), page.rfind(" aria-current="));
    EXPECT_EQ(page.find(" aria-current=") != std::string::npos, !c.current.empty());
    EXPECT_EQ(page.find("<main class=\"wide\">") != std::string::npos, c.wide);
    EXPECT_EQ(page.find(assets::kHomeJs.text) != std::string::npos, c.script);
    // The shared scripts: every page but the settings has a form or a live part.
    EXPECT_EQ(page.find("<script nonce=\"" + d.Nonce + "\">") != std::string::npos, c.tab != "settings");
    EXPECT_EQ(drawn, c.content);
    // The home block is drawn for machines and for an unknown tab, which falls back to the home
    // page.
    EXPECT_EQ(page.find("<div id=\"home\"") != std::string::npos,
              c.tab == "machines" || c.tab == "elsewhere");
    EXPECT_NE(page.find(std::string(c.wide ? "<footer class=\"wide\">" : "<footer>") +
                        "Corvanta Agent 0.6.0 · LINE-PC-1</footer>"),
              std::string::npos);
  }
}

// Each render call makes a new nonce and sets a single Content-Security-Policy header that allows
// scripts only with that nonce.
TEST(SetupHomeTest, RenderUsesAFreshNonceInPolicyAndScript) {
  std::string nonces[2];
  for (auto& nonce : nonces) {
    httplib::Response res;
    // A policy header already present must be replaced, not joined by a second header.
    res.set_header("Content-Security-Policy", "default-src 'none'");
    render(res, 200, Base());
    ASSERT_EQ(res.get_header_value_count("Content-Security-Policy"), 1u);
    std::string csp = res.get_header_value("Content-Security-Policy");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        csp, m,
        std::regex("default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-([0-9a-f]{32})'; "
                   "connect-src 'self'; form-action 'self'; frame-ancestors 'none'")));
    nonce = m[1];
    EXPECT_NE(res.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.status, 200);
  }
  // Two renders of the same data still get different nonces.
  EXPECT_NE(nonces[0], nonces[1]);

  httplib::Response again;
  // The given status is passed through unchanged, here 422.
  render(again, 422, Base());
  EXPECT_EQ(again.status, 422);
}

// The data-page attribute carries JSON for the script, with its quotes written as &#34; and the
// machine and meter ids joined by spaces.
TEST(SetupHomeTest, LivePageShapeForTheScript) {
  pageData d = Base();
  d.Machines = {Machine("m1", "A"), Machine("m2", "B")};
  d.Meters = {Meter("e1", "C")};
  d.Update = "0.7.0";
  std::string page = drawPage(d);
  EXPECT_NE(
      page.find("data-page=\"{&#34;pairing&#34;:false,&#34;update&#34;:&#34;0.7.0&#34;,&#34;machines&#34;:"
                "&#34;m1 m2&#34;,&#34;meters&#34;:&#34;e1&#34;}\""),
      std::string::npos);
}

TEST(SetupLiveStatusTest, StatusOfAView) {
  View v;
  EXPECT_EQ(*EncodeJson(liveJson(statusOf(v))),
            "{\"pairing\":false,\"machines\":[],\"meters\":[],\"notice\":\"\",\"update\":\"\"}");

  v.Pairing = true;
  v.Notice = "n";
  v.Update = "0.7.0";
  MachineView m = Machine("m1", "A");
  m.LastPingAt = kPinged;
  m.LastPingOK = true;
  m.Queued = 2;
  m.Notice = "<x>";
  m.Sent = "idle";
  v.Machines = {m, Machine("m2", "B")};
  MeterView e = Meter("e1", "C");
  e.Last = "5 kWh";
  v.Meters = {e};
  EXPECT_EQ(
      *EncodeJson(liveJson(statusOf(v))),
      "{\"pairing\":true,\"machines\":[{\"id\":\"m1\",\"lastPing\":\"2026-03-04 9:30:00 PM"
      "\",\"result\":\"accepted\",\"notice\":\"\\u003cx\\u003e\",\"queued\":\"2 readings waiting to "
      "send\",\"sent\":\"idle\"},{\"id\":\"m2\",\"lastPing\":\"not yet\",\"result\":\"\",\"notice\":\"\","
      "\"queued\":\"\",\"sent\":\"\"}],\"meters\":[{\"id\":\"e1\",\"lastSent\":\"not "
      "yet\",\"result\":\"\","
      "\"notice\":\"\",\"queued\":\"\",\"last\":\"5 kWh\"}],\"notice\":\"n\",\"update\":\"0.7.0\"}");
}

// homeLive reads the signal's generation before it calls the snapshot function. A Notify during
// the snapshot therefore leaves the watch behind the signal, and waitLive returns kChange at once;
// reading the generation afterwards would miss that change.
TEST(SetupLiveStatusTest, HomeLiveTakesTheSignalBeforeTheSnapshot) {
  ChangeSignal changed;
  View v;
  v.Notice = "first";
  uint64_t seen_at_snapshot = 99;
  // The callback records the generation it sees, which must equal the one stored in the watch.
  LiveProduce produce = homeLive(&changed, [&] {
    seen_at_snapshot = changed.Generation();
    changed.Notify();  // a change while the snapshot is taken
    return v;
  });
  std::optional<LiveStep> step = produce();
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*EncodeJson(step->record),
            "{\"pairing\":false,\"machines\":[],\"meters\":[],\"notice\":\"first\",\"update\":\"\"}");
  ASSERT_EQ(step->watch.size(), 1u);
  EXPECT_EQ(step->watch[0].signal, &changed);
  EXPECT_EQ(step->watch[0].seen, seen_at_snapshot);
  // The change made during the snapshot wakes the stream at once.
  EXPECT_EQ(waitLive(Context::Background(), step->watch, std::nullopt, nullptr), LiveWake::kChange);
}

}  // namespace
}  // namespace tallywick
