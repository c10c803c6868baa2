// The Connections tab, a connection's read-data page and the texts that
// describe a connection: form parsing, drawing, and the handlers against a
// running agent.
#include <gtest/gtest.h>

#include "core/format.h"
#include "setup_page/html/describe.h"
#include "setup_page/pages/connection.h"
#include "setup_page/pages/connections.h"
#include "setup_page/html/point_form.h"
#include "support/signal_type.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;

// Number fields are parsed before anything else, and each message gives the type's usual value in
// brackets. Only the first failing field is reported: the S7 case with a bad port and a bad rack
// gets the port's text.
TEST(ConnectionForm, NumbersAreCheckedInOrderWithTheTypesWords) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> fields;
    std::string error;  // "" for none
  };
  // The fourth case has no error. Spaces and a leading plus are accepted, and a unit of -1 parses,
  // because ranges are checked later. A twenty-digit port overflows and is refused as not a
  // number.
  const Case cases[] = {
      {"modbus", {{"port", "abc"}}, "the port must be a number (Modbus uses 502)"},
      {"modbus", {{"unit", "1.5"}}, "the unit id must be a number from 0 to 255"},
      {"modbus", {{"pollMs", ""}}, "read every must be a number of milliseconds"},
      {"modbus", {{"port", " +503 "}, {"unit", "-1"}}, ""},
      {"s7", {{"port", "x"}, {"rack", "x"}}, "the port must be a number (S7 uses 102)"},
      {"s7", {{"rack", "x"}}, "the rack must be a number (almost always 0)"},
      {"s7", {{"slot", "x"}}, "the slot must be a number (S7-1200 and S7-1500 use 1)"},
      {"logix", {{"port", "99999999999999999999"}}, "the port must be a number (EtherNet/IP uses 44818)"},
      {"logix", {{"slot", "one"}}, "the slot must be a number (CompactLogix is 0)"},
      {"opcua", {{"pollMs", "1s"}}, "read every must be a number of milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.error);
    connectionForm f = newConnectionForm(c.type);
    // Only the listed fields are overwritten; the rest keep the type's defaults, which parse.
    for (const auto& [k, v] : c.fields) {
      if (k == "port") f.Port = v;
      if (k == "unit") f.Unit = v;
      if (k == "pollMs") f.PollMS = v;
      if (k == "rack") f.Rack = v;
      if (k == "slot") f.Slot = v;
    }
    auto got = f.connection();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->Port, 503);
      EXPECT_EQ(got->Unit, -1) << "ranges are the whole connection's check";
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// One reading of signs for every number field, decimal or whole: at most
// one sign, right before the digits.
TEST(NumberFields, ReadSignsTheSameWay) {
  struct Case {
    std::string text;
    std::optional<double> decimal;      // number()
    std::optional<int64_t> whole;       // decimalInteger()
  };
  // number accepts decimals and exponents, so +0.5 and 1e3 parse there. decimalInteger takes whole
  // digits only and gives nullopt for both. Two signs, a lone sign, or a space between sign and
  // digits fail both.
  const Case cases[] = {
      {"+1", 1, 1},          {" +15 ", 15, 15},       {"-3", -3, -3},      {"+0.5", 0.5, std::nullopt},
      {"+-502", {}, {}},     {"-+502", {}, {}},       {"++1", {}, {}},     {"--1", {}, {}},
      {"+", {}, {}},         {"-", {}, {}},           {"+ 1", {}, {}},     {"1e3", 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = number(c.text, 99);
    EXPECT_EQ(d.ok(), c.decimal.has_value());
    if (d.ok() && c.decimal) {
      EXPECT_EQ(*d, *c.decimal);
    }
    EXPECT_EQ(decimalInteger(c.text), c.whole);
  }
  // The port field reads signs the same way, so +-502 gets the port's own refusal.
  connectionForm f = newConnectionForm("modbus");
  f.Port = "+-502";
  auto got = f.connection();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the port must be a number (Modbus uses 502)");
}

TEST(ConnectionForm, TextsWithControlCharactersAreRefused) {
  struct Case {
    // A pointer to the form's string field under test, so one loop covers Name, User and Endpoint.
    std::string connectionForm::*field;
    std::string value, error;
  } cases[] = {
      {&connectionForm::Name, "Press\n02:02:00 FAKE LINE forged", "the name can't hold line breaks"},
      {&connectionForm::Name, std::string("a\0bc", 4), "the name can't hold line breaks"},
      {&connectionForm::Name, "bell\a", "the name can't hold line breaks"},
      {&connectionForm::Name, "next\xc2\x85line", "the name can't hold line breaks"},
      {&connectionForm::User, "op\rerator", "the user name can't hold line breaks"},
      {&connectionForm::Endpoint, "opc.tcp://plc:4840\t", "the endpoint can't hold line breaks"},
      {&connectionForm::Name, "Presse \xc3\x9c 3", ""},  // letters of any language are fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Name cases use a Modbus form and the others an OPC UA form. Host and Endpoint are both
    // filled, so each form passes its other checks.
    connectionForm f = newConnectionForm(c.field == &connectionForm::Name ? "modbus" : "opcua");
    f.Name = "Press";
    f.Host = "10.0.0.5";
    f.Endpoint = "opc.tcp://plc:4840";
    f.*c.field = c.value;
    auto got = f.connection();
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind at position 0 tests for a prefix: the message starts with the case text and goes on
      // to name tabs and other control characters.
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }
}

// connection() only parses, so an unknown type gets through it. validate then refuses it, listing
// the types that can be picked.
TEST(ConnectionForm, AnUnknownTypeIsRefusedNotSavedAsModbus) {
  connectionForm f = newConnectionForm("modbus");
  f.Name = "Press";
  f.Host = "10.0.0.5";
  f.Type = "profinet";
  auto c = f.connection();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->validate().text(), "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7");
}

// connectionErrorField maps each refusal text to the form field it belongs to. The
// connection-count limit belongs to no field and maps to an empty name.
TEST(ConnectionForm, RefusalsPointAtTheirField) {
  const std::pair<std::string, std::string> cases[] = {
      {"give the connection a name of up to 60 characters", "name"},
      {"the name can't hold line breaks, tabs or other control characters", "name"},
      {"the user name can't hold line breaks, tabs or other control characters", "user"},
      {"the endpoint can't hold line breaks, tabs or other control characters", "endpoint"},
      {"\"bad host!\" is not an IP address or host name", "host"},
      {"the port must be between 1 and 65535 (Modbus uses 502)", "port"},
      {"the port must be a number (S7 uses 102)", "port"},
      {"the unit id must be between 0 and 255", "unit"},
      {"the rack must be a number (almost always 0)", "rack"},
      {"the slot must be a number (CompactLogix is 0)", "slot"},
      {"read every 100 ms to 60 s", "pollMs"},
      {"at most 20 connections per agent", ""},
  };
  for (const auto& [error, field] : cases) EXPECT_EQ(connectionErrorField(error), field) << error;

  // Drawing a shown form with a unit error marks the unit input aria-invalid and puts the text in
  // a field-error span. The default unit of 1 is kept in the input.
  pageData d;
  connectionsData data{
      .Form = newConnectionForm("modbus"), .Show = true, .Error = "the unit id must be between 0 and 255"};
  Html h;
  drawConnections(h, d, data);
  EXPECT_TRUE(Has(h.str(), "name=\"unit\" value=\"1\" required=\"required\" aria-invalid=\"true\""));
  EXPECT_TRUE(Has(h.str(), "<span class=\"bad field-error\">the unit id must be between 0 and 255</span>"));
}

// Blank and unknown types fall back to Modbus. Fields a type does not use stay empty, and every
// type starts polling at 1000.
TEST(ConnectionForm, DefaultsByType) {
  struct Case {
    std::string asked, type, port, unit, rack, slot, endpoint, security;
  };
  const Case cases[] = {{"s7", "s7", "102", "", "0", "1", "", ""},
                        {"logix", "logix", "44818", "", "", "0", "", ""},
                        {"opcua", "opcua", "", "", "", "", "opc.tcp://", "encrypt"},
                        {"", "modbus", "502", "1", "", "", "", ""},
                        {"<x>", "modbus", "502", "1", "", "", "", ""}};
  for (const Case& c : cases) {
    connectionForm f = newConnectionForm(c.asked);
    EXPECT_EQ(std::tie(f.Type, f.Port, f.Unit, f.Rack, f.Slot, f.Endpoint, f.Security, f.PollMS),
              std::make_tuple(c.type, c.port, c.unit, c.rack, c.slot, c.endpoint, c.security, "1000"))
        << c.asked;
  }
}

// formFromConnection never copies the stored password; HasPassword makes the drawn form show the
// saved placeholder instead.
TEST(ConnectionForm, EditingNeverFillsThePassword) {
  Connection c;
  c.ID = "c00000001";
  c.Name = "KEP";
  c.Type = "opcua";
  c.Endpoint = "opc.tcp://10.0.0.5:49320";
  c.Security = "sign";
  c.User = "op";
  c.Password = "sealed-bytes";
  c.PollMS = 500;
  connectionForm f = formFromConnection(c);
  EXPECT_TRUE(f.Password.empty());
  EXPECT_TRUE(f.HasPassword);
  EXPECT_EQ(f.PollMS, "500");

  pageData d;
  d.CSRF = testsupport::kTestToken;
  connectionsData data{.Form = f, .Show = true};
  Html h;
  drawConnections(h, d, data);
  // The stored password text appears nowhere in the drawn page.
  EXPECT_FALSE(Has(h.str(), "sealed-bytes"));
  EXPECT_TRUE(Has(h.str(), "type=\"password\" name=\"password\" value=\"\""));
  EXPECT_TRUE(Has(h.str(), "placeholder=\"saved; type to change\""));
  // A form for a connection that already has an id offers the delete button.
  EXPECT_TRUE(Has(h.str(), "Delete this connection"));
}

TEST(Describe, ConnectionTexts) {
  Connection m = testsupport::ModbusTo("M", 502, 1000);
  // An IPv6 host is put in brackets before the port.
  m.Host = "fe80::1";
  Connection s7 = m;
  // Comma expressions set several fields in one statement; s7 and lx start as copies, so any field
  // not set here is inherited.
  s7.Type = "s7", s7.Rack = 0, s7.Slot = 2, s7.Host = "plc", s7.Port = 102;
  Connection lx = s7;
  lx.Type = "logix", lx.Slot = 3;
  Connection ua;
  ua.Type = "opcua", ua.Security = "encrypt", ua.Endpoint = "opc.tcp://kep:49320";
  Connection ua2 = ua;
  // A security word the texts don't know is shown as it stands, and a user replaces "anonymous".
  ua2.Security = "odd", ua2.User = "op";
  EXPECT_EQ(connectionText(m), "Modbus TCP · unit 1");
  EXPECT_EQ(connectionAddress(m), "[fe80::1]:502");
  EXPECT_EQ(connectionText(s7), "Siemens S7 · rack 0, slot 2");
  EXPECT_EQ(connectionAddress(s7), "plc:102");
  EXPECT_EQ(connectionText(lx), "ControlLogix · slot 3");
  EXPECT_EQ(connectionText(ua), "OPC UA · Encrypted · anonymous");
  EXPECT_EQ(connectionText(ua2), "OPC UA · odd · user op");
  EXPECT_EQ(connectionAddress(ua), "opc.tcp://kep:49320");
}

TEST(Describe, ReaderStateAndPollTexts) {
  // Whole seconds read as seconds and are split into minutes past 60. Anything else stays in
  // milliseconds, so 1500 reads as 1500 ms.
  EXPECT_EQ(pollText(250), "250 ms");
  EXPECT_EQ(pollText(1000), "1 s");
  EXPECT_EQ(pollText(90000), "1 min 30 s");
  EXPECT_EQ(pollText(1500), "1500 ms");

  const SystemTime at = testsupport::LocalTime(2026, 3, 4, 21, 5, 7);
  ReaderState idle;
  ReaderState connecting{.active = true};
  // took is 12.9 ms and is expected as "12 ms", so the fraction is dropped, not rounded.
  ReaderState read{.active = true, .ok = true, .readAt = at, .took = 12900us};
  ReaderState failing = read;
  failing.failedAt = at, failing.lastErr = "connection refused";
  // The pair's second value is false only for the failing state.
  EXPECT_EQ(readerText(1000, idle),
            std::make_pair(std::string("Not reading: no machine maps to it yet"), true));
  EXPECT_EQ(readerText(1000, connecting), std::make_pair(std::string("Connecting…"), true));
  EXPECT_EQ(readerText(1000, read),
            std::make_pair(std::string("Connected · read in 12 ms, every 1 s"), true));
  // The failure time is drawn as local date and 12-hour clock, followed by the last error.
  EXPECT_EQ(readerText(1000, failing),
            std::make_pair(
                std::string("Can't read since 2026-03-04 9:05:07 PM: connection refused. Retrying."), false));
}

TEST(ReadQuery, WatchRanges) {
  struct Case {
    std::string area, from, to, error;
  };
  // From must not exceed to, both must be within 0 to 65535, and at most 100 addresses may be
  // watched: 0–99 is 100 and passes, 0–100 is 101 and fails. Spaces around numbers are ignored.
  const Case cases[] = {{"holding", "5", "4", "from and to are addresses from 0 to 65535, from first"},
                        {"holding", "0", "100", "watch at most 100 addresses at a time"},
                        {"holding", "0", "99", ""},
                        {"coil", " 65535 ", "65535", ""},
                        {"input", "-1", "3", "from and to are addresses from 0 to 65535, from first"},
                        {"input", "0", "65536", "from and to are addresses from 0 to 65535, from first"},
                        {"registers", "0", "1", "pick a register type"}};
  for (const Case& c : cases) {
    readQuery q{.Area = c.area, .From = c.from, .To = c.to};
    auto w = q.watch();
    EXPECT_EQ(w.ok() ? "" : w.error().text(), c.error) << c.area << " " << c.from << "-" << c.to;
  }
}

// With just an id the watch is holding 0 to 9; a lone from of 50 does not move it. The single
// value defaults to holding uint16 but stays empty.
TEST(ReadQuery, OnlyAnIDWatchesTheFirstTenHoldingRegisters) {
  Values v;
  v.Add("id", "c00000001");
  v.Add("from", "50");
  readQuery q = parseReadQuery(v);
  auto w = q.watch();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::tie(w->Area.value, w->From, w->To), std::make_tuple("holding", 0, 9));
  EXPECT_EQ(std::tie(q.One.Area, q.One.Type), std::make_tuple("holding", "uint16"));
  auto one = q.one();
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->has_value());
}

// A float32 at 10 spans two registers, so its watch covers 10 and 11.
TEST(ReadQuery, SingleValueWatchesItsRegisters) {
  Values v;
  v.Add("oneArea", "holding");
  v.Add("oneAddr", "10");
  v.Add("oneType", "float32");
  auto one = parseReadQuery(v).one();
  ASSERT_TRUE(one.ok() && one->has_value());
  Watch w = watchOf(**one);
  EXPECT_EQ(std::make_tuple(w.From, w.To), std::make_tuple(10, 11));
  v = {};
  v.Add("oneArea", "holding");
  v.Add("oneAddr", "12a");
  // An address with trailing letters is refused, and the message quotes it.
  EXPECT_EQ(parseReadQuery(v).one().error().text(), "\"12a\" is not an address; addresses count from 0");
}

// Labels add 1 to the address after the area's leading digit, padded to five digits. Holding 9998
// gives 49999; 9999 gives 10000, written after the 4 as 410000.
TEST(ReadRows, ClassicLabels) {
  EXPECT_EQ(registerLabel("holding", 0), "40001 · 0");
  EXPECT_EQ(registerLabel("holding", 10), "40011 · 10");
  EXPECT_EQ(registerLabel("holding", 9998), "49999 · 9998");
  EXPECT_EQ(registerLabel("holding", 9999), "410000 · 9999");
  EXPECT_EQ(registerLabel("coil", 0), "00001 · 0");
  EXPECT_EQ(registerLabel("discrete", 5), "10006 · 5");
}

TEST(ReadRows, ValuesAndChangesInTheLastMinute) {
  changeLog log;
  const SteadyTime t0{};
  const char* seen[] = {"1", "2", "–", "2", "3"};
  int changes = 0;
  // Readings 1, 2, –, 2, 3 at 0 to 4 s. The dash is a missing reading and neither starts nor ends
  // a change, so the changes counted are 1 to 2 at 1 s and 2 to 3 at 4 s.
  for (int i = 0; i < 5; i++) changes = log.note(7, seen[i], t0 + std::chrono::seconds(i));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(log.note(7, "3", t0 + 62s), 1) << "the change at 1 s has aged out";
  // At 65 s the change at 4 s is over a minute old as well, and the unchanged 3 adds none.
  EXPECT_EQ(log.note(7, "3", t0 + 65s), 0);

  std::map<int64_t, uint16_t> held = {{3, 65535}};
  // Raw register source for readRows: only address 3 holds a value.
  RawOf raw = [&](const Area&, int64_t a) -> std::optional<uint16_t> {
    if (held.count(a)) return held[a];
    return std::nullopt;
  };
  // Address 4 has no value and is drawn as a dash; 65535 is shown unsigned.
  auto rows = readRows(raw, Watch{.Area = "holding", .From = 3, .To = 4}, nullptr, t0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::tie(rows[0].Label, rows[0].Value), std::make_tuple("40004 · 3", "65535"));
  EXPECT_EQ(rows[1].Value, "–");
  // An error value is a dash, two spaces and the error text. With neither a point nor a value the
  // text is empty.
  EXPECT_EQ(oneValueText(Point{}, Value{.Err = "no answer"}), "–  no answer");
  EXPECT_EQ(oneValueText(Point{}, Value{.V = 0.1, .OK = true}), "0.1");
  EXPECT_EQ(oneValueText(std::nullopt, std::nullopt), "");
}

// The handlers against the agent.

TEST_F(SourcePagesTest, NewConnectionIsSavedAndOpensItsReadDataPage) {
  StartPages();
  auto page = Get("/connections");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(Has(page->body, "Add a Modbus TCP connection")) << "no connections yet: the form is shown";

  // A name full of markup is stored exactly as typed and escaped only when drawn.
  auto res = Post("/connections/save", {{"type", "modbus"},
                                        {"name", "Press <b>&\"1\""},
                                        {"host", "127.0.0.1"},
                                        {"port", "1"},
                                        {"unit", "1"},
                                        {"pollMs", "1000"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 303);
  auto conns = agent_->Sources().Connections;
  ASSERT_EQ(conns.size(), 1u);
  // A new connection's save redirects to its read-data page.
  EXPECT_EQ(res->get_header_value("Location"), "/connection?id=" + conns[0].ID);
  EXPECT_EQ(conns[0].Name, "Press <b>&\"1\"");

  page = Get("/connections");
  EXPECT_TRUE(Has(page->body, "Press &lt;b&gt;&amp;&#34;1&#34;")) << page->body;
  EXPECT_FALSE(Has(page->body, "<b>&"));
  EXPECT_TRUE(Has(page->body, "Modbus TCP · unit 1"));
  EXPECT_TRUE(Has(page->body, "Not reading: no machine maps to it yet"));
  // Once one connection exists, the add form is closed behind a button instead of shown.
  EXPECT_TRUE(Has(page->body, "Add a connection")) << "with connections, the form waits for the button";
}

TEST_F(SourcePagesTest, RefusedSavesShowTheirTextKeepTheInputAndChangeNothing) {
  StartPages();
  AddModbus("First");
  const std::string before = SourcesText();
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  };
  // A form that saves. Each case changes one field of it, and the password checks that nothing
  // sent back contains it.
  std::vector<std::pair<std::string, std::string>> ok = {
      {"id", ""},      {"type", "modbus"}, {"name", "Kept name"}, {"host", "10.0.0.5"},
      {"port", "502"}, {"unit", "1"},      {"pollMs", "1000"},    {"password", "hunter2"}};
  // Copies the good form and replaces one field's value.
  auto with = [&](std::string key, std::string value) {
    auto f = ok;
    for (auto& [k, v] : f) {
      if (k == key) v = value;
    }
    return f;
  };
  const Case cases[] = {
      {with("port", "abc"), "the port must be a number (Modbus uses 502)"},
      {with("name", " "), "give the connection a name of up to 60 characters"},
      {with("name", std::string(61, 'x')), "give the connection a name of up to 60 characters"},
      {with("pollMs", "50"), "read every 100 ms to 60 s"},
      {with("type", "profinet"), "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7"},
      {with("id", "c99999999"), "that connection no longer exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto res = Post("/connections/save", c.fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_TRUE(Has(res->body, EscapeHTML(c.error))) << res->body;
    EXPECT_FALSE(Has(res->body, "hunter2")) << "a password is never sent back";
    // Name refusals are skipped here, since their case sets the name field itself; every other
    // refusal must keep the typed name.
    if (c.error.find("name") == std::string::npos) {
      EXPECT_TRUE(Has(res->body, "value=\"Kept name\""));
    }
    EXPECT_EQ(SourcesText(), before);
  }
  // Host and unit checks belong to the connection itself; their texts come
  // back the same way.
  for (auto [key, value] :
       {std::pair{"host", "bad host!"}, std::pair{"unit", "256"}, std::pair{"port", "0"}}) {
    // Host, unit and port range refusals come from the connection's own validation, still with 422
    // and no change to the sources.
    auto res = Post("/connections/save", with(key, value));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << key;
    EXPECT_EQ(SourcesText(), before);
  }
}

// An unknown or empty type comes back as modbus in the redrawn form, so the form can be saved
// again as shown.
TEST_F(SourcePagesTest, AFormWithAnUnknownTypeComesBackWithOneItCanBeSavedWith) {
  StartPages();
  for (const char* type : {"foo", ""}) {
    SCOPED_TRACE(type);
    auto res = Post("/connections/save",
                    {{"type", type}, {"name", "Press"}, {"host", "10.0.0.5"}, {"port", "502"}, {"unit", "1"},
                     {"pollMs", "1000"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_TRUE(Has(res->body, "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7")) << res->body;
    EXPECT_TRUE(Has(res->body, "name=\"type\" value=\"modbus\"")) << res->body;
    EXPECT_TRUE(agent_->Sources().Connections.empty());
  }
  // Saving the form as it came back works.
  auto res = Post("/connections/save", {{"type", "modbus"}, {"name", "Press"}, {"host", "10.0.0.5"},
                                        {"port", "502"}, {"unit", "1"}, {"pollMs", "1000"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(agent_->Sources().Connections.size(), 1u);
}

// Names are compared with spaces trimmed and case ignored, so " press 4 " clashes with "Press 4".
TEST_F(SourcePagesTest, ASecondConnectionOfTheSameNameIsRefusedOneOfTheSameAddressIsPointedOut) {
  StartPages();
  const std::string first = AddModbus("Press 4", 1502);
  const std::string before = SourcesText();
  std::vector<std::pair<std::string, std::string>> form = {
      {"type", "modbus"}, {"name", " press 4 "}, {"host", "127.0.0.1"}, {"port", "1502"}, {"unit", "1"},
      {"pollMs", "1000"}};
  auto res = Post("/connections/save", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(Has(res->body, "a connection named &#34;Press 4&#34; already exists; give this one another name"))
      << res->body;
  EXPECT_TRUE(Has(res->body, "field-error")) << "shown beside the name";
  EXPECT_EQ(SourcesText(), before);

  // The connection itself keeps its name when edited.
  auto edit = form;
  // With its own id the form edits the first connection, which is no clash; the save renames it
  // "press 4", trimmed.
  edit.push_back({"id", first});
  res = Post("/connections/save", edit);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);

  // Another name at the same address is taken, and both rows say so.
  form[1].second = "Press 4 again";
  // The same host and port under another name is saved, and both rows then name each other.
  res = Post("/connections/save", form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  auto list = Get("/connections");
  EXPECT_TRUE(Has(list->body, "Same address as Press 4 again")) << list->body;
  EXPECT_TRUE(Has(list->body, "Same address as press 4")) << list->body;
  AddModbus("Elsewhere", 1503);
  list = Get("/connections");
  // Port 1503 differs, so Elsewhere shares no address and gets no note.
  EXPECT_FALSE(Has(list->body, "Same address as Elsewhere"));
}

TEST_F(SourcePagesTest, TheTwentyFirstConnectionIsRefused) {
  StartPages();
  // Fills the agent up to kMaxConnections, so the next save is over the limit.
  for (int i = 0; i < kMaxConnections; i++) AddModbus("C" + std::to_string(i));
  const std::string before = SourcesText();
  auto res = Post("/connections/save", {{"type", "modbus"},
                                        {"name", "One more"},
                                        {"host", "10.0.0.5"},
                                        {"port", "502"},
                                        {"unit", "1"},
                                        {"pollMs", "1000"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(Has(res->body, Sprintf("at most %d connections per agent", kMaxConnections)));
  EXPECT_EQ(SourcesText(), before);
}

// Even confirmed, a delete is refused while a mapping reads the connection, and the list shows
// which machine reads it.
TEST_F(SourcePagesTest, DeleteIsRefusedWhileAMachineReadsIt) {
  StartPages();
  const std::string id = AddModbus("Line");
  Mapping m;
  m.Connection = id;
  m.Rules.push_back({testsupport::Modbus("coil", 0, "bool"), "on", 0, "run"});
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  const std::string before = SourcesText();

  auto res = Post("/connections/delete", {{"id", id}, {"confirmed", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(Has(res->body, "Press 1 reads from this connection. Stop reading data for it first"));
  EXPECT_EQ(SourcesText(), before);

  auto list = Get("/connections");
  EXPECT_TRUE(Has(list->body, "<td class=\"narrow-hide\">Press 1</td>"));

  // Once the mapping is gone, the same confirmed post deletes the connection and redirects to the
  // list.
  ASSERT_FALSE(agent_->DeleteMapping("m1"));
  res = Post("/connections/delete", {{"id", id}, {"confirmed", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/connections");
  EXPECT_TRUE(agent_->Sources().Connections.empty());
}

// A mapping kept for a machine or meter that is not paired here has no page
// to stop it from; the list offers to let go of it, and then the
// connection can go.
TEST_F(SourcePagesTest, MappingsOfUnpairedDevicesCanBeLetGoFromTheList) {
  StartPages();
  const std::string id = AddModbus("Line");
  Mapping m;
  m.Connection = id;
  m.Rules.push_back({testsupport::Modbus("coil", 0, "bool"), "on", 0, "run"});
  MeterMapping total;
  total.Connection = id;
  total.Total = testsupport::Modbus("holding", 0, "uint16");
  total.TotalScale = 1;
  total.EverySeconds = 5;
  // Kept in the file from an earlier pairing.
  ASSERT_FALSE(agent_->changeSources([&](Sources& s) -> Error {
    // m1 belongs to the paired Press 1; m-gone and e-gone have no paired device behind them.
    s.Mappings["m1"] = m;
    s.Mappings["m-gone"] = m;
    s.Meters["e-gone"] = total;
    return {};
  }));

  // The refusal lists every mapping that reads the connection, unpaired ones by their key.
  auto res = Post("/connections/delete", {{"id", id}, {"confirmed", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(Has(res->body, "an unpaired device (m-gone), Press 1, an unpaired device (e-gone) reads from this "
                             "connection. Stop reading data for it first"))
      << res->body;
  // Each unpaired mapping gets its own unmap form, naming its kind and key.
  for (const char* form : {"name=\"kind\" value=\"machine\"><input type=\"hidden\" name=\"device\" value=\"m-gone\">",
                           "name=\"kind\" value=\"meter\"><input type=\"hidden\" name=\"device\" value=\"e-gone\">"}) {
    EXPECT_TRUE(Has(res->body, form)) << form << "\n" << res->body;
  }
  EXPECT_TRUE(Has(res->body, "Stop reading data for an unpaired device (m-gone)</button>"));
  EXPECT_FALSE(Has(res->body, "value=\"m1\"")) << "a paired machine is stopped on its own page";

  // Without the form token the unmap is refused with 403, and the mapping stays.
  EXPECT_EQ(Post("/connections/unmap", {{"kind", "machine"}, {"device", "m-gone"}, {"confirmed", "1"}}, false)->status,
            403);
  EXPECT_EQ(agent_->Sources().Mappings.count("m-gone"), 1u);
  // Without the answer it asks first, naming what goes, and changes nothing.
  res = Post("/connections/unmap", {{"kind", "machine"}, {"device", "m-gone"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(Has(res->body, "Stop reading data for an unpaired device (m-gone)?")) << res->body;
  EXPECT_EQ(agent_->Sources().Mappings.count("m-gone"), 1u);

  // A meter kind with a machine's key finds no meter mapping and succeeds with nothing to do. A
  // paired machine's mapping is refused here, and a kind that is neither is refused.
  struct Case {
    std::string kind, device;
    int status;
    std::string error;
  } cases[] = {
      {"machine", "m1", 422, "that machine is paired again; change what it reads on its page"},
      {"meter", "m1", 303, ""},  // no such meter mapping: nothing to do
      {"press", "m-gone", 422, "pick a machine or a meter"},
      {"machine", "m-gone", 303, ""},
      {"meter", "e-gone", 303, ""},
  };
  // The cases run in order; m-gone and e-gone are removed by the last two.
  for (const Case& c : cases) {
    res = Post("/connections/unmap", {{"kind", c.kind}, {"device", c.device}, {"confirmed", "1"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.kind << " " << c.device;
    if (!c.error.empty()) {
      EXPECT_TRUE(Has(res->body, c.error)) << res->body;
    }
  }
  const Sources s = agent_->Sources();
  EXPECT_EQ(s.Mappings.count("m1"), 1u);
  EXPECT_EQ(s.Mappings.count("m-gone"), 0u);
  EXPECT_EQ(s.Meters.count("e-gone"), 0u);

  // With m1 gone too, nothing reads the connection and the delete succeeds.
  ASSERT_FALSE(agent_->DeleteMapping("m1"));
  res = Post("/connections/delete", {{"id", id}, {"confirmed", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_TRUE(agent_->Sources().Connections.empty());
}

TEST_F(SourcePagesTest, PostsWithoutTheTokenOrFromAnotherOriginChangeNothing) {
  StartPages();
  const std::string id = AddModbus("Line");
  const std::string before = SourcesText();
  auto res = Post("/connections/delete", {{"id", id}}, false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The right Host and a valid token, but a foreign Origin, still get 403.
  httplib::Headers foreign = Host();
  foreign.emplace("Origin", "http://evil.example");
  res = srv_.Client().Post("/connections/delete", foreign,
                           std::string("csrf=") + testsupport::kTestToken + "&id=" + id,
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(SourcesText(), before);
}

TEST_F(SourcePagesTest, ReadDataPageOfAnUnreadableDeviceShowsWhy) {
  StartPages();
  const std::string id = AddModbus("Dead end");  // nothing listens on port 1
  // Holding addresses 0 and 1 get rows, and the float32 at address 4 is shown as a dash followed
  // by the error.
  auto res = Get("/connection?id=" + id + "&from=0&to=1&area=holding&oneAddr=4&oneType=float32");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(Has(res->body, "Connection · Modbus TCP"));
  EXPECT_TRUE(Has(res->body, "Can&#39;t read since")) << res->body;
  EXPECT_TRUE(Has(res->body, "40001 · 0"));
  EXPECT_TRUE(Has(res->body, "40002 · 1"));
  EXPECT_TRUE(Has(res->body, "Value now: <b id=\"one\">–  "));
  // The reader is no longer active once the page's request has ended.
  EXPECT_FALSE(agent_->Reader(id)->State().active) << "the page's watches end with the request";

  res = Get("/connection?id=nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/connections");
}

TEST_F(SourcePagesTest, ConnectionEventsCarryTheWatchAndEndTheirWatches) {
  StartPages();
  const std::string id = AddModbus("Dead end");
  auto live = DecodeJson(FirstEvent("/connection/events?id=" + id + "&area=coil&from=4&to=5"));
  ASSERT_TRUE(live.ok());
  ASSERT_EQ((*live)["rows"].size(), 2u);
  EXPECT_EQ((*live)["rows"][0]["label"], "00005 · 4");
  // addr comes as a JSON number and label as text, e.g. coil 4 is labelled 00005 · 4.
  EXPECT_EQ((*live)["rows"][1]["addr"], 5);
  // The query has no single value, so one is empty.
  EXPECT_EQ((*live)["one"], "");
  // The stream's watches go with it, and the idle connection stops reading.
  EXPECT_TRUE(Eventually([&] { return !agent_->Reader(id)->State().active; }));
  // An unknown id gets 204 and no stream.
  EXPECT_EQ(Get("/connection/events?id=nope")->status, 204);
}

TEST_F(SourcePagesTest, TypesWithoutAPageSayTheirValuesAreShownInTheMappings) {
  testsupport::SignalTypeRegistered signal;
  StartPages();
  Connection c;
  c.Name = "Yard";
  c.Type = "signalbox";
  c.Host = "127.0.0.1";
  c.Port = 7;
  c.PollMS = 1000;
  auto id = agent_->SaveConnection("", c);
  ASSERT_TRUE(id.ok()) << id.error().text();
  auto res = Get("/connection?id=" + *id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A type with no read-data page says its values are shown in the mappings instead.
  EXPECT_TRUE(Has(res->body, "This version of the agent reads Signal box connections for the mappings but "
                              "can&#39;t show their values on this page yet")) << res->body;
  auto events = Get("/connection/events?id=" + *id);
  ASSERT_TRUE(events);
  // Such a type has no event stream either, so the answer is 204.
  EXPECT_EQ(events->status, 204);
}

TEST_F(SourcePagesTest, ALogixConnectionIsHandedToItsTagPage) {
  StartPages();
  Connection c;
  c.Name = "Press PLC";
  c.Type = "logix";
  c.Host = "127.0.0.1";
  c.Port = 1;
  c.Slot = 0;
  c.PollMS = 1000;
  auto id = agent_->SaveConnection("", c);
  ASSERT_TRUE(id.ok()) << id.error().text();
  auto res = Get("/connection?id=" + *id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(Has(res->body, "Connection · ControlLogix"));
  // A logix connection gets its own tag page, not the text for types without a page.
  EXPECT_FALSE(Has(res->body, "can&#39;t show their values on this page yet"));
  // Nothing answers at port 1: the page says why it has no tags.
  EXPECT_TRUE(Has(res->body, "Can&#39;t list the tags yet: ")) << res->body;
  EXPECT_TRUE(Has(res->body, "<dt>State</dt>"));
}

}  // namespace
}  // namespace tallywick
