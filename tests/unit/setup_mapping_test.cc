// The mapping page: the form and its way to a mapping, the preview, and the
// handlers against a running agent.
#include <gtest/gtest.h>

#include "setup_page/pages/mapping.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;

// formFromMapping always gives 8 rule rows and pads the metrics with up to three empty rows, but
// never past 20. For example, 0 metrics draw 3 rows, 5 draw 8, and 18, 19 or 20 all draw 20.
TEST(MappingForm, PaddingAddsRulesAndUpToThreeMetricRows) {
  const std::pair<size_t, size_t> cases[] = {{0, 3}, {5, 8}, {18, 20}, {19, 20}, {20, 20}};
  for (auto [metrics, drawn] : cases) {
    Mapping m;
    for (size_t i = 0; i < metrics; i++)
      m.Metrics.push_back({"m" + std::to_string(i), Modbus("holding", 0, "uint16"), 1, 0});
    mappingForm f = formFromMapping(m);
    EXPECT_EQ(f.Rules.size(), 8u);
    EXPECT_EQ(f.Metrics.size(), drawn) << metrics;
  }
  // With no mapping, the padded rows carry defaults: a rule reads a discrete bool tested "on", a
  // metric reads a holding uint16 with scale "1", and cycles read a holding uint32.
  mappingForm f = formFromMapping(std::nullopt);
  EXPECT_EQ(f.Rules.back(), (ruleForm{.Point = {.Area = "discrete", .Type = "bool"}, .Test = "on"}));
  EXPECT_EQ(f.Metrics.back(), (metricForm{.Point = {.Area = "holding", .Type = "uint16"}, .Scale = "1"}));
  EXPECT_EQ(f.Cycles, (pointForm{.Area = "holding", .Type = "uint32"}));
}

TEST(MappingForm, StoredMappingBecomesTheSameForm) {
  Mapping m;
  m.Connection = "c00000001";
  m.Otherwise = "idle";
  m.Rules = {{Modbus("holding", 3, "uint16"), "eq", 2.5, "down"},
             {Modbus("coil", 1, "bool"), "on", 0, "run"}};
  m.Cycles = Modbus("holding", 10, "uint32", true);
  m.Metrics = {{"temp", Modbus("input", 4, "float32"), 0.1, -40},
               {"load", Modbus("input", 6, "int16"), 1, 0}};
  // The form built from a stored mapping must turn back into an equal mapping with the same
  // connection type.
  mappingForm f = formFromMapping(m);
  // A rule value is shown for "eq" but left blank for "on", which compares with nothing, and a
  // zero offset is also shown blank.
  EXPECT_EQ(f.Rules[0].Value, "2.5");
  EXPECT_EQ(f.Rules[1].Value, "");
  EXPECT_EQ(f.Cycles, (pointForm{.Area = "holding", .Addr = "10", .Type = "uint32", .Low = true}));
  EXPECT_EQ(std::tie(f.Metrics[0].Scale, f.Metrics[0].Offset), std::make_tuple("0.1", "-40"));
  EXPECT_EQ(f.Metrics[1].Offset, "");
  auto back = f.mapping("modbus");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(MappingForm, PointsFromTheForm) {
  // The address is trimmed, and a coil always reads as bool whatever type was picked.
  pointForm coil{.Area = "coil", .Addr = " 12 ", .Type = "float32", .Low = true};
  auto p = coil.point("modbus");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Modbus("coil", 12, "bool"));
  // LowFirst is kept only for types wider than one register: uint16 drops it and uint32 keeps it.
  pointForm one{.Area = "holding", .Addr = "3", .Type = "uint16", .Low = true};
  EXPECT_FALSE(one.point("modbus")->LowFirst);
  pointForm wide{.Area = "holding", .Addr = "3", .Type = "uint32", .Low = true};
  EXPECT_TRUE(wide.point("modbus")->LowFirst);

  // An empty, non-numeric or out-of-range address each has its own message; negative numbers fall
  // under the range check rather than the format one.
  const std::pair<std::string, std::string> bad[] = {
      {"", "give the address"},
      {"12a", "\"12a\" is not an address; addresses count from 0"},
      {"65536", "the address must be between 0 and 65535"},
      {"-1", "the address must be between 0 and 65535"},
  };
  for (const auto& [addr, message] : bad) {
    pointForm f{.Area = "holding", .Addr = addr, .Type = "uint16"};
    EXPECT_EQ(f.point("modbus").error().text(), message) << addr;
  }
  // S7 addresses are stored in their key form; a bad one keeps its message.
  const std::pair<std::string, std::string> s7[] = {
      {" DB10.DBW4 ", "DB10.DBW4"}, {"db10.dbw4", "DB10.DBW4"}, {"%mw 20", "MW20"}, {"E0.3", "I0.3"}};
  // Input is trimmed, upper-cased, and cleared of "%" and inner spaces, and an "E" prefix is
  // stored as "I".
  for (const auto& [typed, stored] : s7) {
    auto p = pointForm{.Node = typed}.point("s7");
    ASSERT_TRUE(p.ok()) << typed << ": " << p.error().text();
    EXPECT_EQ(p->Node, stored) << typed;
  }
  // A data block numbered 0 is refused, and the message quotes the text as it was typed.
  EXPECT_EQ(pointForm{.Node = "db0.dbw0"}.point("s7").error().text(),
            "\"db0.dbw0\": data blocks are numbered 1 to 65535");
}

// A five- or six-digit number in the classic range of the chosen area is refused with a
// suggestion. For holding, 40011 minus 40001 gives 10; the six-digit forms use 400001, so 400011
// gives 10 and 410000 gives 9999.
TEST(MappingForm, ClassicRegisterNumbersAskWhatWasMeant) {
  struct Case {
    const char* area;
    const char* addr;
    const char* error;  // empty: taken as the address it is
  };
  const Case cases[] = {
      {"holding", "40011", "40011 is the number of holding register 10, and addresses count from 0: did you mean 10?"},
      {"holding", "40001", "40001 is the number of holding register 0, and addresses count from 0: did you mean 0?"},
      {"holding", "49999", "49999 is the number of holding register 9998, and addresses count from 0: did you mean 9998?"},
      {"holding", "410000", "410000 is the number of holding register 9999, and addresses count from 0: did you mean 9999?"},
      {"holding", " 400011 ", "400011 is the number of holding register 10, and addresses count from 0: did you mean 10?"},
      {"input", "30006", "30006 is the number of input register 5, and addresses count from 0: did you mean 5?"},
      {"discrete", "10006", "10006 is the number of discrete input 5, and addresses count from 0: did you mean 5?"},
      {"coil", "00011", "00011 is the number of coil 10, and addresses count from 0: did you mean 10?"},
      // Numbers of another area, or that no classic number has, are addresses.
      {"input", "40011", ""},
      {"holding", "30011", ""},
      {"holding", "40000", ""},
      {"holding", "4011", ""},
      {"coil", "10011", ""},
      {"holding", "+40011", ""},
  };
  // A leading "+", a four-digit number, 40000 (which names no register) and numbers from another
  // area's range are all kept as plain addresses.
  for (const Case& c : cases) {
    pointForm f{.Area = c.area, .Addr = c.addr, .Type = "uint16"};
    auto p = f.point("modbus");
    // An empty error means the number is taken literally, so the offset must equal its decimal
    // value.
    if (*c.error == '\0') {
      ASSERT_TRUE(p.ok()) << c.area << " " << c.addr << ": " << p.error().text();
      EXPECT_EQ(p->Offset, *decimalInteger(c.addr)) << c.addr;
    } else {
      ASSERT_FALSE(p.ok()) << c.area << " " << c.addr;
      EXPECT_EQ(p.error().text(), c.error);
    }
  }
  // The same classic-number check runs on the cycles field, and its error is prefixed with the
  // field label.
  mappingForm form = formFromMapping(std::nullopt);
  form.Cycles = {.Area = "holding", .Addr = "40011", .Type = "uint16"};
  EXPECT_EQ(form.mapping("modbus").error().text(),
            "Cycles: 40011 is the number of holding register 10, and addresses count from 0: did you mean 10?");
}

// Only the first error is returned, prefixed with where it came from. Rules are numbered from 1 by
// row, and metrics go by name, quoted with escapes when the name holds control characters, or as
// "a metric with no name" when blank.
TEST(MappingForm, FirstErrorNamesTheRowOrField) {
  struct Case {
    std::function<void(mappingForm&)> change;
    std::string error;
  };
  const pointForm reg{.Area = "holding", .Addr = "1", .Type = "uint16"};
  const Case cases[] = {
      {[&](mappingForm& f) {
         f.Rules[1].Point = reg;
         f.Rules[1].Test = "eq";
       },
       "status rule 2: give the value to compare with"},
      {[&](mappingForm& f) { f.Rules[3].Point = {.Area = "holding", .Addr = "x", .Type = "uint16"}; },
       "status rule 4: \"x\" is not an address; addresses count from 0"},
      {[&](mappingForm& f) { f.Cycles = {.Area = "holding", .Addr = "70000", .Type = "uint16"}; },
       "Cycles: the address must be between 0 and 65535"},
      {[&](mappingForm& f) { f.Bad = {.Area = "holding", .Addr = "1", .Type = "nope"}; },
       "Bad parts: pick a data type"},
      {[&](mappingForm& f) { f.Metrics[0].Name = "spindle_load"; },
       "metric spindle_load: give its address or node id"},
      {[&](mappingForm& f) { f.Metrics[0] = {"load\nFAKE", reg, "1", "0"}; },
       "metric \"load\\nFAKE\": its name can't hold line breaks, tabs or other control characters"},
      {[&](mappingForm& f) { f.Metrics[1].Point = {.Area = "holding", .Addr = "?", .Type = "uint16"}; },
       "metric a metric with no name: \"?\" is not an address; addresses count from 0"},
      {[&](mappingForm& f) {
         // A word is refused as the scale; the empty offset in the same row is accepted, so the
         // error names the scale.
         f.Metrics[0] = {"t", reg, "ten", ""};
       },
       "metric t: the scale must be a number"},
      {[&](mappingForm& f) {
         // "1e999" is too large for a double, so it is refused as not a number.
         f.Metrics[0] = {"t", reg, "1", "1e999"};
       },
       "metric t: the offset must be a number"},
  };
  for (const Case& c : cases) {
    mappingForm f = formFromMapping(std::nullopt);
    c.change(f);
    auto m = f.mapping("modbus");
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().text(), c.error);
  }
}

// The same filled part row is dropped for a Modbus connection but kept, with its node id, for OPC
// UA.
TEST(MappingForm, ModbusIgnoresAPartNumberNamedTypesKeepIt) {
  mappingForm f = formFromMapping(std::nullopt);
  f.Part = {.Area = "holding", .Addr = "5", .Type = "uint16", .Node = "ns=2;s=Part"};
  EXPECT_FALSE(f.mapping("modbus")->Part.has_value());
  auto ua = f.mapping("opcua");
  ASSERT_TRUE(ua.ok()) << ua.error().text();
  ASSERT_TRUE(ua->Part.has_value());
  EXPECT_EQ(ua->Part->Node, "ns=2;s=Part");
}

// readMappingForm trims names and always builds 8 rule rows. It reads metric rows only up to the
// first missing index: metric2 is absent, so metric3 is ignored and two rows remain, the blank one
// included.
TEST(MappingForm, PostedRowsAreReadBack) {
  Values v;
  v.Add("connection", "c1");
  v.Add("rule0.area", "coil");
  v.Add("rule0.addr", "4");
  v.Add("rule0.low", "1");
  v.Add("metric0.name", " temp ");
  v.Add("metric1.name", "");
  v.Add("metric3.name", "skipped: row 2 ends the list");
  mappingForm f = readMappingForm(v);
  EXPECT_EQ(f.Rules.size(), 8u);
  // Fields that were not posted stay empty, and a "low" value of "1" reads as true.
  EXPECT_EQ(f.Rules[0].Point, (pointForm{.Area = "coil", .Addr = "4", .Low = true}));
  ASSERT_EQ(f.Metrics.size(), 2u);
  EXPECT_EQ(f.Metrics[0].Name, "temp");
}

TEST(MappingPreview, MatchingRuleAndPingBody) {
  Mapping m;
  m.Rules = {{Modbus("coil", 0, "bool"), "on", 0, "down"}, {Modbus("coil", 1, "bool"), "on", 0, "wait"}};
  m.Cycles = Modbus("holding", 0, "uint32");
  m.Metrics = {{"temp", Modbus("input", 0, "int16"), 0.5, 0}};
  std::map<std::string, Value> values = {{Modbus("coil", 0, "bool").key(), {.V = 0, .OK = true}},
                                         {Modbus("coil", 1, "bool").key(), {.V = 1, .OK = true}},
                                         {Modbus("holding", 0, "uint32").key(), {.V = 1234, .OK = true}}};
  // The callback stands in for the reader; a point it does not know gets an error value.
  Evaluation e = evaluate(m, [&](const Point& p) {
    auto it = values.find(p.key());
    return it != values.end() ? it->second : Value{.Err = "no answer"};
  });
  // Rule 1 reads 0 and fails, while rule 2 reads 1 and matches, so the status is "wait". The
  // metric has no value, so it shows as a dash and is reported as a problem. That gives 2 rule
  // rows, 1 cycles row and 1 metric row: 4 in all.
  previewLive p = previewFrom(m, e, {"Connected", true});
  ASSERT_EQ(p.Rows.size(), 4u);
  EXPECT_EQ(p.Rows[1].Field, "Rule 2: Waiting");
  EXPECT_EQ(p.Rows[1].Now, "1 ← matches");
  EXPECT_TRUE(p.Rows[1].Match);
  EXPECT_FALSE(p.Rows[0].Match);
  EXPECT_EQ(p.Rows[2].Field, "Cycles");
  EXPECT_EQ(p.Rows[2].Now, "1234");
  EXPECT_EQ(p.Rows[3].Now, "–");
  EXPECT_FALSE(p.Problems.empty());
  // The ping is indented JSON and holds only the fields that have values, so the metric is left
  // out.
  EXPECT_EQ(p.Ping, "{\n  \"status\": \"wait\",\n  \"cycleCount\": 1234\n}");
  Json j = previewJson(p);
  EXPECT_EQ(j["rows"][1]["match"], true);
  EXPECT_TRUE(j["problems"].is_array());

  // A mapping with nothing in it still gives an empty ping object and a rows array.
  Mapping none;
  previewLive empty = previewFrom(none, evaluate(none, [](const Point&) { return Value{}; }), {"x", false});
  EXPECT_EQ(empty.Ping, "{}");
  EXPECT_TRUE(previewJson(empty)["rows"].is_array());
}

// chooseConnection keeps the saved rows when the chosen connection has the saved one's type, and
// starts empty rows for any other type. With nothing saved and no id, it picks the first
// connection.
TEST(MappingChoice, SameTypeKeepsTheRowsAnotherTypeStartsEmpty) {
  mappingData d;
  Connection a = testsupport::ModbusTo("A", 1, 1000), b = a, ua;
  a.ID = "ca", b.ID = "cb", b.Name = "B";
  ua.ID = "cu", ua.Type = "opcua";
  d.Connections = {a, b, ua};
  Mapping saved;
  saved.Connection = "ca";
  saved.Rules = {{Modbus("coil", 7, "bool"), "on", 0, "run"}};

  chooseConnection(d, saved, "cb");
  EXPECT_EQ(d.Form.Connection, "cb");
  EXPECT_EQ(d.Form.Rules[0].Point.Addr, "7");
  chooseConnection(d, saved, "cu");
  EXPECT_EQ(std::tie(d.Form.Connection, d.Kind), std::make_tuple("cu", "opcua"));
  EXPECT_EQ(d.Form.Rules[0].Point.Addr, "");
  chooseConnection(d, std::nullopt, "");
  EXPECT_EQ(d.Form.Connection, "ca") << "the first connection when nothing is saved";
}

TEST(MappingErrors, RefusalsPointAtTheirRow) {
  mappingForm f = formFromMapping(std::nullopt);
  const pointForm reg{.Area = "holding", .Addr = "1", .Type = "uint16"};
  // Filling rows 2 and 5 (counted from 0) makes them the saved mapping's rules 1 and 2; metric row
  // 1 is left unnamed.
  f.Rules[2].Point = reg;
  f.Rules[5].Point = reg;
  f.Metrics[0] = {"t", reg, "1", ""};
  f.Metrics[1] = {"", reg, "1", ""};
  f.Metrics[2] = {"t", reg, "1", ""};
  // The saved mapping's checks count filled rules only: its rule 2 is row 6.
  EXPECT_EQ(numberRuleByRow(f, "status rule 2: pick a status"), "status rule 6: pick a status");
  EXPECT_EQ(numberRuleByRow(f, "metric t: the scale can't be 0"), "metric t: the scale can't be 0");
  // mappingErrorRow maps a message to a form row key. Rules go by index from 0, so rule 6 is
  // "rule5". The duplicate message points at the later "t", and other named-metric messages point
  // at the first. Messages tied to no row, or to a rule past the rows, give "".
  const std::pair<std::string, std::string> cases[] = {
      {"status rule 6: pick a status", "rule5"},
      {"Cycles: a counter is a whole number", "cycles"},
      {"Bad parts: pick a data type", "bad"},
      {"part number: give the node", "part"},
      {"pick the status for when no rule matches", "otherwise"},
      {"metric a metric with no name: pick a data type", "metric1"},
      {"metric \"t\" is listed twice", "metric2"},
      {"metric \"t\": names are lowercase letters", "metric0"},
      {"metric t: the scale can't be 0", "metric0"},
      {"pick a connection", ""},
      {"status rule 99: pick a test", ""},
  };
  for (const auto& [error, row] : cases) EXPECT_EQ(mappingErrorRow(f, error), row) << error;
}

// The handlers against the agent.

TEST_F(SourcePagesTest, MappingSavedFromTheFormAndShownWithItsPreview) {
  StartPages();
  // Before any connection exists, the page asks for one instead of drawing the form.
  EXPECT_TRUE(Has(Get("/mapping?machine=m1")->body, "Add a connection first"));
  const std::string id = AddModbus("Line 1");
  auto page = Get("/mapping?machine=m1");
  ASSERT_EQ(page->status, 200);
  // A Modbus form draws rules 0 to 7, three padded metric rows up to metric2, and no part row.
  EXPECT_TRUE(Has(page->body, "name=\"rule7.area\""));
  EXPECT_FALSE(Has(page->body, "name=\"rule8.area\""));
  EXPECT_TRUE(Has(page->body, "name=\"metric2.name\""));
  EXPECT_FALSE(Has(page->body, "name=\"part.addr\"")) << "a Modbus register holds no part number";

  // A valid save answers 303 back to the machine's page and stores the parsed points and scale.
  auto res = Post("/mapping/save", {{"machine", "m1"},
                                    {"connection", id},
                                    {"rule0.area", "coil"},
                                    {"rule0.addr", "0"},
                                    {"rule0.test", "on"},
                                    {"rule0.status", "run"},
                                    {"otherwise", "idle"},
                                    {"cycles.area", "holding"},
                                    {"cycles.addr", "10"},
                                    {"cycles.type", "uint32"},
                                    {"metric0.name", "temp"},
                                    {"metric0.area", "holding"},
                                    {"metric0.addr", "20"},
                                    {"metric0.type", "int16"},
                                    {"metric0.scale", "0.1"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 303) << res->body;
  EXPECT_EQ(res->get_header_value("Location"), "/mapping?machine=m1");
  auto saved = agent_->Mapping("m1");
  ASSERT_TRUE(saved.mapping);
  EXPECT_EQ(saved.mapping->Rules.at(0).Point, Modbus("coil", 0, "bool"));
  EXPECT_EQ(saved.mapping->Metrics.at(0).Scale, 0.1);

  // The saved page then names the connection and the rule, shows the ping preview and the stop
  // option, and points data-live at the event stream.
  page = Get("/mapping?machine=m1");
  EXPECT_TRUE(Has(page->body, "Machine · reads from Line 1"));
  EXPECT_TRUE(Has(page->body, "Rule 1: Run"));
  EXPECT_TRUE(Has(page->body, "The ping it sends now"));
  EXPECT_TRUE(Has(page->body, "Stop reading data for this machine"));
  EXPECT_TRUE(Has(page->body, "data-live=\"/mapping/events?machine=m1\""));

  // After a confirmed delete, the mapping is gone and the event stream answers 204.
  res = Post("/mapping/delete", {{"machine", "m1"}, {"confirmed", "1"}});
  EXPECT_EQ(res->status, 303);
  EXPECT_FALSE(agent_->Mapping("m1").mapping);
  EXPECT_EQ(Get("/mapping/events?machine=m1")->status, 204) << "no mapping, no stream";
}

TEST_F(SourcePagesTest, PartNumberHelpOnlyWhereThereIsAPartNumberRow) {
  StartPages();
  const std::string modbus = AddModbus("Line 1");
  auto s7 = agent_->SaveConnection("", testsupport::S7To("Press S7", 1, 1, 1000));
  ASSERT_TRUE(s7.ok()) << s7.error().text();
  // The connection query parameter picks the type. The part-number help and row appear for the S7
  // connection only.
  for (const auto& [id, part] : std::vector<std::pair<std::string, bool>>{{modbus, false}, {*s7, true}}) {
    auto page = Get("/mapping?machine=m1&connection=" + id);
    ASSERT_TRUE(page);
    EXPECT_EQ(Has(page->body, "The part number is"), part) << id;
    EXPECT_EQ(Has(page->body, "<td>Part number</td>"), part) << id;
  }
}

TEST_F(SourcePagesTest, MappingEventsCarryThePreview) {
  StartPages();
  const std::string id = AddModbus("Line 1");
  Mapping m;
  m.Connection = id;
  m.Rules = {{Modbus("coil", 3, "bool"), "on", 0, "setup"}};
  m.Otherwise = "idle";
  // An empty result from SaveMapping is taken as success here.
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  auto live = DecodeJson(FirstEvent("/mapping/events?machine=m1"));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["rows"][0]["field"], "Rule 1: Setup");
  // The coil at address 3 is shown in its classic numbering, as 00004.
  EXPECT_EQ((*live)["rows"][0]["point"], "00004");
  EXPECT_EQ((*live)["rows"][0]["match"], false);
  EXPECT_TRUE((*live)["problems"].is_array());
  EXPECT_TRUE((*live)["ping"].is_string());
  EXPECT_TRUE((*live)["state"].is_string());
  EXPECT_EQ(Get("/mapping/events?machine=m2")->status, 204) << "m2 has no mapping";
}

// A changed connection gets a new reader and the old one is freed while a
// browser still waits on it; the stream must move on to the new reader.
TEST_F(SourcePagesTest, AMappingStreamOutlivesTheReaderItWatched) {
  StartPages();
  const std::string id = AddModbus("Line 1");
  Mapping m;
  m.Connection = id;
  m.Rules = {{Modbus("coil", 3, "bool"), "on", 0, "setup"}};
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  const Reader* first = agent_->Reader(id).get();
  ASSERT_TRUE(first);

  std::string body;
  int events = 0;
  // Events end with a blank line. After the first one, the connection is saved again under the
  // same id with other settings, which replaces its reader. Returning false after the second event
  // ends the stream, so a count of two means it went on past the change.
  srv_.Client().Get("/mapping/events?machine=m1", Host(), [&](const char* data, size_t n) {
    body.append(data, n);
    size_t at;
    while ((at = body.find("\n\n")) != std::string::npos) {
      body.erase(0, at + 2);
      if (++events == 1) {
        Connection changed = testsupport::ModbusTo("Line 2", 2, 1000);
        changed.ID = id;
        auto saved = agent_->SaveConnection("", changed);
        EXPECT_TRUE(saved.ok()) << saved.error().text();
      }
    }
    return events < 2;
  });
  EXPECT_EQ(events, 2) << "a record after the change";
  EXPECT_NE(agent_->Reader(id).get(), first) << "the changed connection has a new reader";
}

// Each refused save answers 422 and shows the alert. It echoes the typed names and addresses,
// escaped, into their inputs, marks a row with field-error, and leaves the stored sources
// unchanged. The cases cover a missing value, a name holding markup, a duplicate name, a signed
// cycles type and an unknown status.
TEST_F(SourcePagesTest, RefusedMappingKeepsTheInputAndChangesNothing) {
  StartPages();
  const std::string id = AddModbus("Line 1");
  const std::string before = SourcesText();
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  };
  const Case cases[] = {
      {{{"rule1.area", "holding"},
        {"rule1.addr", "3"},
        {"rule1.type", "uint16"},
        {"rule1.test", "eq"},
        {"rule1.status", "run"}},
       "status rule 2: give the value to compare with"},
      {{{"metric0.name", "<script>x</script>"},
        {"metric0.area", "holding"},
        {"metric0.addr", "1"},
        {"metric0.type", "uint16"}},
       ""},
      {{{"metric0.name", "t"},
        {"metric0.area", "holding"},
        {"metric0.addr", "1"},
        {"metric0.type", "uint16"},
        {"metric1.name", "t"},
        {"metric1.area", "holding"},
        {"metric1.addr", "2"},
        {"metric1.type", "uint16"}},
       ""},
      {{{"cycles.area", "holding"}, {"cycles.addr", "1"}, {"cycles.type", "int16"}}, ""},
      {{{"rule0.area", "coil"}, {"rule0.addr", "1"}, {"rule0.test", "on"}, {"rule0.status", "party"}}, ""},
  };
  for (const Case& c : cases) {
    // A copy is made so that the loop below checks only the case's own fields, not the machine and
    // connection added here.
    auto fields = c.fields;
    fields.insert(fields.begin(), {{"machine", "m1"}, {"connection", id}});
    auto res = Post("/mapping/save", fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    EXPECT_TRUE(Has(res->body, "role=\"alert\">")) << "the error is shown above the form";
    EXPECT_FALSE(Has(res->body, "role=\"alert\" hidden>"));
    if (!c.error.empty()) {
      EXPECT_TRUE(Has(res->body, c.error));
    }
    for (const auto& [k, v] : c.fields) {
      // Only name and address inputs are checked for their echoed value.
      if (k.ends_with(".name") || k.ends_with(".addr")) {
        EXPECT_TRUE(Has(res->body, "name=\"" + k + "\" value=\"" + EscapeHTML(v) + "\"")) << k;
      }
    }
    EXPECT_FALSE(Has(res->body, "<script>x")) << "typed text stays text";
    EXPECT_TRUE(Has(res->body, "<tr class=\"field-error\">")) << "and beside its row";
    EXPECT_EQ(SourcesText(), before);
  }
  auto res = Post("/mapping/save", {{"machine", "m9"}, {"connection", id}});
  EXPECT_EQ(res->status, 303) << "a machine that is not paired goes home";
  EXPECT_EQ(res->get_header_value("Location"), "/");
}

}  // namespace
}  // namespace tallywick
