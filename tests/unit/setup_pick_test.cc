// The point picker's server side: how a value fits a field, the drawer's
// queries, and the fragments of Modbus, S7 and Logix connections against
// scripted peers on 127.0.0.1.
#include <gtest/gtest.h>

#include "devices/s7_address.h"
#include "setup_page/html/helpers.h"
#include "setup_page/pages/pick.h"
#include "setup_page/server/guard.h"
#include "support/logix_server.h"
#include "support/modbus_script_server.h"
#include "support/s7_script_server.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::LogixServer;
using testsupport::LogixServerOptions;

// Query adds the pairs in order to a Values, so the functions under test see the query as a
// browser would send it.
Values Query(const std::vector<std::pair<std::string, std::string>>& items) {
  Values v;
  for (const auto& [k, val] : items) v.Add(k, val);
  return v;
}

// valueKind sorts type names into bool, decimal, text or whole, ignoring case and surrounding
// spaces. Arrays, structures, dates, empty names and sizes such as Int33 give no kind.
TEST(PickFit, ValueKindsOfTypeNames) {
  struct Case {
    std::string type, kind;
  } cases[] = {
      {"Boolean", "bool"},  {" BOOL ", "bool"},   {"Float", "decimal"},     {"Double", "decimal"},
      {"REAL", "decimal"},  {"LReal", "decimal"}, {"float32", "decimal"},   {"String", "text"},
      {"STRING20", "text"}, {"string", "text"},   {"LocalizedText", "text"}, {"CHAR", "text"},
      {"DINT", "whole"},    {"Int32", "whole"},   {"UInt16", "whole"},      {"SByte", "whole"},
      {"ULINT", "whole"},   {"WORD", "whole"},    {"uint64", "whole"},      {"DINT[10]", ""},
      {"String[3]", ""},    {"", ""},             {"  ", ""},               {"Line", ""},
      {"DateTime", ""},     {"Int33", ""},        {"mystring", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(valueKind(c.type), c.kind) << c.type;
}

// fitFor returns the hint text and whether the type suits the slot. A metric takes on/off as 1 or
// 0 where a rate refuses it, and a missing kind or an unknown slot gives an empty hint that is not
// good.
TEST(PickFit, EverySlotAndKind) {
  struct Case {
    std::string slot, type, text;
    bool good;
  } cases[] = {
      {"part", "BOOL", "Not text: the part number is usually a text value holding the program or job.", false},
      {"part", "String", "Text: a good fit for the part number.", true},
      {"part", "LocalizedText", "Text: a good fit for the part number.", true},
      {"part", "DINT", "A whole number: sent as the part number's digits.", true},
      {"part", "REAL", "Not text: the part number is usually a text value holding the program or job.", false},
      {"rate", "bool", "On or off: the rate needs a number.", false},
      {"rate", "STRING", "Text: the rate must be a number.", false},
      {"rate", "uint16", "A number: a good fit for the rate now.", true},
      {"rate", "Double", "A number: a good fit for the rate now.", true},
      {"rule", "Boolean", "On or off: a good fit for a status rule.", true},
      {"rule", "char", "Text: a status rule can't test text.", false},
      {"rule", "INT",
       "A whole number: a good fit for a rule that tests for a value, like a state or step number.", true},
      {"rule", "REAL", "A decimal number: a rule tests for an exact value, so on/off or a whole number is safer.",
       false},
      {"count", "bool", "On or off: a count needs the machine's counter, not a signal.", false},
      {"count", "String", "Text: a count needs a number.", false},
      {"count", "DINT", "A whole number: a good fit, if it counts up as the machine runs.", true},
      {"count", "Float", "A decimal number: counts must be whole numbers, so a value like 12.5 is refused.", false},
      {"total", "BOOL", "On or off: a total needs the meter's running count.", false},
      {"total", "String", "Text: a total must be a number.", false},
      {"total", "UDINT", "A number: a good fit, if it only goes up as the meter counts.", true},
      {"total", "LREAL", "A number: a good fit, if it only goes up as the meter counts.", true},
      {"metric", "bool", "On or off: sent as 1 or 0.", true},
      {"metric", "String", "Text: a metric must be a number.", false},
      {"metric", "Int16", "A number: a good fit for a metric.", true},
      {"metric", "Real", "A number: a good fit for a metric.", true},
      // No kind, or no such slot: nothing to say.
      {"count", "DINT[10]", "", false},
      {"rule", "Line", "", false},
      {"speed", "DINT", "", false},
      {"", "BOOL", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitFor(c.slot, c.type), (fitHint{c.text, c.good})) << c.slot << " " << c.type;
  }
}

// fill gives what goes into a field for a type that can't be picked whole: the first element of an
// array, or a structure's name followed by a dot. areatype turns a Modbus area into a type that
// fitFor can judge: a coil is on/off, a holding register a whole number.
TEST(PickFit, MembersAndElementsAndAreaTypes) {
  EXPECT_EQ(fill("Counts", "DINT[10]"), "Counts[0]");
  EXPECT_EQ(fill("Line1", "Line"), "Line1.");
  EXPECT_EQ(fitFor("count", areatype("coil")).Text, "On or off: a count needs the machine's counter, not a signal.");
  EXPECT_EQ(fitFor("count", areatype("holding")).Text,
            "A whole number: a good fit, if it counts up as the machine runs.");
}

// modbusPickQuery turns the field's address "one" into a watch of 16 addresses starting there, cut
// at 65535. So 40 watches 40 to 55, 65530 watches 65530 to 65535, and 65535 watches only itself.
// first keeps the field's text, trimmed, to select its row later.
TEST(PickQuery, ModbusWatchesSixteenFromTheFieldsAddress) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> want;
    std::string first;
  } cases[] = {
      // Just opened: the field's area and address.
      {{{"area", "holding"}, {"one", ""}}, {{"area", "holding"}, {"from", "0"}, {"to", "15"}}, ""},
      {{{"area", "input"}, {"one", " 40 "}, {"id", "c1"}}, {{"area", "input"}, {"from", "40"}, {"to", "55"}}, "40"},
      {{{"area", "holding"}, {"one", "65530"}}, {{"area", "holding"}, {"from", "65530"}, {"to", "65535"}}, "65530"},
      {{{"area", "coil"}, {"one", "65535"}}, {{"area", "coil"}, {"from", "65535"}, {"to", "65535"}}, "65535"},
      // Not an address from 0 to 65535: the watch starts at 0.
      {{{"area", "holding"}, {"one", "-3"}}, {{"area", "holding"}, {"from", "0"}, {"to", "15"}}, "-3"},
      {{{"area", "holding"}, {"one", "70000"}}, {{"area", "holding"}, {"from", "0"}, {"to", "15"}}, "70000"},
      {{{"area", "holding"}, {"one", "4x"}}, {{"area", "holding"}, {"from", "0"}, {"to", "15"}}, "4x"},
      // The drawer's own Watch form: as it came.
      {{{"area", "coil"}, {"from", "5"}, {"to", "9"}}, {{"area", "coil"}, {"from", "5"}, {"to", "9"}}, ""},
      {{{"from", ""}, {"one", "7"}}, {{"from", ""}, {"one", "7"}}, "7"},
  };
  for (const Case& c : cases) {
    auto [query, first] = modbusPickQuery(Query(c.query));
    EXPECT_EQ(query.items(), c.want) << c.first;
    EXPECT_EQ(first, c.first);
  }
}

// s7PickQuery puts the trimmed "add" at the front of the comma list "read", keeps at most eight
// entries, and returns the key of the address added or opened.
TEST(PickQuery, S7KeepsTheNewestEightFirst) {
  // Nine addresses read one after another, each added in front.
  std::string read;
  std::string first;
  // Adding DB1.DINT4 through DB1.DINT36 in turn leaves the newest eight, so DB1.DINT4 falls off
  // the end.
  for (int i = 1; i <= 9; i++) {
    auto [list, key] =
        s7PickQuery(Query({{"read", read}, {"add", " DB1.DINT" + std::to_string(4 * i) + " "}, {"one", "MW2"}}));
    read.clear();
    for (const std::string& a : list) read += (read.empty() ? "" : ",") + a;
    first = key;
  }
  EXPECT_EQ(read, "DB1.DINT36,DB1.DINT32,DB1.DINT28,DB1.DINT24,DB1.DINT20,DB1.DINT16,DB1.DINT12,DB1.DINT8");
  EXPECT_EQ(first, s7Key("DB1.DINT36"));

  // Opened on a field: its address; an address read again moves to the front.
  auto [opened, key] = s7PickQuery(Query({{"one", " db10.dbw4 "}}));
  EXPECT_EQ(opened, std::vector<std::string>{"db10.dbw4"});
  EXPECT_EQ(key, s7Key("db10.dbw4"));
  // The re-added mw20 replaces MW20 at the front in its new spelling, and its key equals
  // s7Key("MW20"). DB10.DBW4 keeps its place behind it.
  auto [again, key2] = s7PickQuery(Query({{"read", "MW20,DB10.DBW4"}, {"add", "mw20"}}));
  EXPECT_EQ(again, (std::vector<std::string>{"mw20", "DB10.DBW4"}));
  EXPECT_EQ(key2, s7Key("MW20"));
  // Without add or one, the list stays as it was and no row is selected.
  auto [none, key3] = s7PickQuery(Query({{"read", "MW20"}}));
  EXPECT_EQ(none, std::vector<std::string>{"MW20"});
  EXPECT_EQ(key3, "");
}

class PickPageTest : public SourcePagesTest {
 protected:
  // Fragment fetches a /pick fragment, checks its status and returns the body, or empty when
  // nothing answers.
  std::string Fragment(const std::string& query, int status = 200) {
    auto res = Get("/pick?" + query);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, status) << res->body;
    return res->body;
  }
};

// Every holding register holds its own address.
testsupport::ScriptedReply Counting(const testsupport::ModbusRequestFrame& r, int) {
  std::vector<uint16_t> regs;
  // With each register holding its own address, the row for address 55 shows 55, so a row proves
  // which address was read.
  for (uint16_t i = 0; i < r.quantity; i++) regs.push_back(static_cast<uint16_t>(r.address + i));
  return {testsupport::RegistersAnswer(r, regs)};
}

TEST_F(PickPageTest, ModbusWatchesTheFieldsRangeAndSelectsItsAddress) {
  testsupport::ScriptedModbusServer device(Counting);
  StartPages();
  const std::string id = AddModbus("Press", device.port());
  // one=40 watches 40 to 55. The data-live URL carries those bounds with its parameters in name
  // order and & written as &amp;.
  auto res = Get("/pick?id=" + id + "&for=count&area=holding&one=40");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // A fragment runs no script of its own: the guard's policy, without a nonce.
  const std::string policy = res->get_header_value("Content-Security-Policy");
  EXPECT_EQ(policy, kBaseCSP);
  std::string b = res->body;
  EXPECT_FALSE(Has(b, "<script"));
  EXPECT_TRUE(Has(b, "data-fragment=\"pickmodbus\"")) << b;
  EXPECT_TRUE(Has(b, "data-live=\"/connection/events?area=holding&amp;from=40&amp;id=" + id + "&amp;to=55\""));
  // The row names both the classic number and the address. It carries data-first because it is the
  // field's own address.
  EXPECT_TRUE(Has(b, "<tr data-key=\"40\" data-name=\"Holding register 40041 · 40\" data-type=\"16-bit register\" "
                     "data-fit=\"A whole number: a good fit, if it counts up as the machine runs.\" data-good=\"1\" "
                     "data-first=\"1\" data-area=\"holding\">"))
      << b;
  EXPECT_TRUE(Has(b, "<td data-f=\"value\">55</td>"));
  EXPECT_FALSE(Has(b, "data-key=\"56\""));
  EXPECT_FALSE(Has(b, "data-key=\"39\""));
  // find and rfind agree, and the row above was found, so exactly one row is selected.
  EXPECT_EQ(b.find("data-first"), b.rfind("data-first")) << "one row is selected";
  EXPECT_TRUE(Has(b, "<option value=\"holding\" selected>"));

  // An empty field watches 0 to 15 and selects nothing; coils are bits.
  b = Fragment("id=" + id + "&for=count&area=coil&one=");
  EXPECT_TRUE(Has(b, "data-key=\"0\" data-name=\"Coil 00001 · 0\" data-type=\"On/off\" "
                     "data-fit=\"On or off: a count needs the machine&#39;s counter, not a signal.\" "
                     "data-area=\"coil\" data-bits=\"1\">"))
      << b;
  EXPECT_TRUE(Has(b, "data-key=\"15\""));
  EXPECT_FALSE(Has(b, "data-key=\"16\""));
  EXPECT_FALSE(Has(b, "data-first"));

  // The drawer's own Watch form, and a refused range.
  b = Fragment("id=" + id + "&for=rule&area=holding&from=3&to=4");
  EXPECT_TRUE(Has(b, "data-key=\"3\"")) << b;
  EXPECT_TRUE(Has(b, "data-key=\"4\""));
  EXPECT_FALSE(Has(b, "data-key=\"5\""));
  // from above to is refused with a message and no rows.
  b = Fragment("id=" + id + "&for=rule&area=holding&from=9&to=2");
  EXPECT_TRUE(Has(b, "from and to are addresses from 0 to 65535, from first")) << b;
  EXPECT_FALSE(Has(b, "data-key="));
  // The reader's watch for the fragment has stopped by the time the response returns.
  EXPECT_FALSE(agent_->Reader(id)->State().active) << "the fragment's watch ends with the request";
}

TEST_F(PickPageTest, ADeletedConnectionAnswersWithTheReloadText) {
  StartPages();
  const std::string id = AddModbus("Gone soon");
  ASSERT_FALSE(agent_->DeleteConnection(id));
  // A deleted connection and a query with no id both answer 404 with the same plain text.
  for (const std::string& query : {"id=" + id + "&for=count", std::string("for=rule")}) {
    auto res = Get("/pick?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "This connection was deleted. Reload the page.");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(PickPageTest, S7TriesAddressesNewestFirstBesideTheMappedOnes) {
  std::vector<uint8_t> memory(300);
  // Each memory byte holds its own index, so reads at different offsets return different values.
  for (size_t i = 0; i < memory.size(); i++) memory[i] = static_cast<uint8_t>(i);
  testsupport::ScriptedS7Server plc(testsupport::ScriptedS7Server::PlcHandler(480, memory));
  StartPages();
  auto id = agent_->SaveConnection("", testsupport::S7To("Line PLC", plc.port(), 1, 1000));
  ASSERT_TRUE(id.ok()) << id.error().text();
  Mapping m;
  m.Connection = *id;
  // Mapping m1 reads MW8, so the fragment lists it under "Read by the mappings".
  m.Cycles = testsupport::Named("MW8");
  ASSERT_FALSE(agent_->SaveMapping("m1", m));

  const std::string b =
      Fragment("id=" + *id + "&for=count&read=" + QueryEscape("MW20,DB1.NOPE") + "&add=%20db1.dint4");
  EXPECT_TRUE(Has(b, "data-fragment=\"picks7\"")) << b;
  // The tried list, newest first, kept in the form; the bad one can't be picked.
  EXPECT_TRUE(Has(b, "<input type=\"hidden\" name=\"read\" value=\"db1.dint4,MW20,DB1.NOPE\">")) << b;
  EXPECT_TRUE(Has(b, "<tr data-key=\"" + s7Key("db1.dint4") + "\" data-name=\"db1.dint4\" data-type=\"DINT\" "
                     "data-fit=\"A whole number: a good fit, if it counts up as the machine runs.\" data-good=\"1\" "
                     "data-first=\"1\">"))
      << b;
  EXPECT_TRUE(Has(b, "data-key=\"" + s7Key("MW20") + "\" data-name=\"MW20\" data-type=\"INT\""));
  // DB1.NOPE is drawn as a row without data attributes and with its error in the bad cell, so it
  // can't be picked.
  EXPECT_TRUE(Has(b, "<tr><td>DB1.NOPE</td><td></td><td class=\"bad\">"));
  EXPECT_FALSE(Has(b, "data-name=\"DB1.NOPE\""));
  // The mappings' address is listed apart and never selected.
  const size_t mapped = b.find("Read by the mappings");
  ASSERT_NE(mapped, std::string::npos);
  EXPECT_LT(b.find("Tried"), mapped);
  // MW8 is searched only after the mapped heading, so it must be listed under it.
  EXPECT_NE(b.find("data-name=\"" + s7Key("MW8") + "\"", mapped), std::string::npos);
  EXPECT_EQ(b.find("data-first"), b.rfind("data-first"));
  // In the live URL the tried list is joined by newlines (%0A), not commas.
  EXPECT_TRUE(Has(b, "data-live=\"/connection/events?id=" + *id + "&amp;read=db1.dint4%0AMW20%0ADB1.NOPE\""));
}

TEST_F(PickPageTest, MappingFormsCarryHiddenFindButtonsAndTheDrawer) {
  PairMainFeed();
  StartPages();
  const std::string id = AddModbus("Press <&> line");
  Mapping m;
  m.Connection = id;
  m.Cycles = testsupport::Modbus("holding", 40, "uint32");
  ASSERT_FALSE(agent_->SaveMapping("m1", m));

  std::string b = Get("/mapping?machine=m1")->body;
  // The drawer carries the connection id, its kind and the machine's name. The connection's name
  // is HTML-escaped in the title below.
  EXPECT_TRUE(Has(b, "<dialog id=\"picker\" class=\"picker\" aria-labelledby=\"picker-title\" data-conn=\"" + id +
                         "\" data-kind=\"modbus\" data-page=\"registers\" data-find=\"an address\" "
                         "data-for=\"Press 1\">"))
      << b;
  EXPECT_TRUE(Has(b, "<h2 id=\"picker-title\">Press &lt;&amp;&gt; line</h2>"));
  // Without the script the buttons stay hidden; a field holding a point says Change.
  EXPECT_TRUE(Has(b, "<button type=\"button\" class=\"find\" data-find=\"1\" data-prefix=\"rule0\" "
                     "data-slot=\"rule\" data-label=\"status rule 1\" hidden>Find</button>"));
  // cycles already holds a point, so its button says Change. bad has none, so it says Find.
  EXPECT_TRUE(Has(b, "data-prefix=\"cycles\" data-slot=\"count\" data-label=\"cycles\" hidden>Change</button>"));
  EXPECT_TRUE(Has(b, "data-prefix=\"bad\" data-slot=\"count\" data-label=\"bad parts\" hidden>Find</button>"));
  // A metric's label is taken from its name field instead of a fixed text.
  EXPECT_TRUE(Has(b, "data-prefix=\"metric0\" data-slot=\"metric\" data-label-from=\"metric0.name\" hidden>"));
  EXPECT_FALSE(Has(b, "data-prefix=\"part\""));
  EXPECT_TRUE(Has(b, "name=\"cycles.addr\" value=\"40\""));

  b = Get("/meter?meter=e1")->body;
  EXPECT_TRUE(Has(b, "data-for=\"Main feed\"")) << b;
  // The meter page uses the same drawer with total and rate slots, named for the meter.
  EXPECT_TRUE(Has(b, "data-prefix=\"total\" data-slot=\"total\" data-label=\"the total\" hidden>Find</button>"));
  EXPECT_TRUE(Has(b, "data-prefix=\"rate\" data-slot=\"rate\" data-label=\"the rate now\" hidden>Find</button>"));
}

class PickTagsTest : public PickPageTest {
 protected:
  std::string AddController(int port) {
    // The Logix connection is saved against the scripted controller's port.
    auto id = agent_->SaveConnection("", testsupport::LogixTo("Press PLC", port, 0, 200));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
};

TEST_F(PickTagsTest, ReadableTagsArePickableStructuresAndArraysAreFilledIn) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  // Without q or one, every readable tag is listed and none is selected.
  std::string b = Fragment("id=" + id + "&for=count");
  EXPECT_TRUE(Has(b, "data-fragment=\"picktags\"")) << b;
  EXPECT_TRUE(Has(b, "data-phase=\"ok\""));
  EXPECT_TRUE(Has(b, "<tr data-key=\"Dint\" data-name=\"Dint\" data-type=\"DINT\" "
                     "data-fit=\"A whole number: a good fit, if it counts up as the machine runs.\" data-good=\"1\">"))
      << b;
  EXPECT_TRUE(Has(b, "data-key=\"Real\" data-name=\"Real\" data-type=\"REAL\" "
                     "data-fit=\"A decimal number: counts must be whole numbers, so a value like 12.5 is refused.\">"));
  // Arrays and structures get fill buttons in place of pickable rows, which is why Counts itself
  // has no row.
  EXPECT_TRUE(Has(b, "<button type=\"button\" data-fill=\"Counts[0]\">Pick an element</button>"));
  EXPECT_TRUE(Has(b, "<button type=\"button\" data-fill=\"Line1.\">Pick a member</button>"));
  EXPECT_FALSE(Has(b, "data-key=\"Counts\""));
  EXPECT_FALSE(Has(b, "data-first"));

  // The field's tag is read as typed and selected; a bad one says why.
  b = Fragment("id=" + id + "&for=rule&q=line1&one=%20Line1.Count%20");
  EXPECT_TRUE(Has(b, "<tr data-key=\"Line1.Count\" data-name=\"Line1.Count\" data-type=\"DINT\" "
                     "data-fit=\"A whole number: a good fit for a rule that tests for a value, like a state or step "
                     "number.\" data-good=\"1\" data-first=\"1\" data-one=\"1\">"))
      << b;
  EXPECT_TRUE(Has(b, "<input type=\"hidden\" name=\"q\" value=\"line1\">"));
  b = Fragment("id=" + id + "&for=rule&q=nothing-like-this");
  EXPECT_TRUE(Has(b, "No tag name contains “nothing-like-this”.")) << b;
  // A field value that is not a tag name gives an alert and no data-one row.
  b = Fragment("id=" + id + "&for=rule&one=" + QueryEscape("9bad name"));
  EXPECT_TRUE(Has(b, "class=\"bad\" role=\"alert\"")) << b;
  EXPECT_FALSE(Has(b, "data-one"));
}

TEST_F(PickTagsTest, MarkupInTagNamesAndSearchesIsText) {
  // The controller offers names holding markup and quote characters, and each must be drawn as
  // escaped text.
  LogixServer plc(LogixServerOptions{.extraNames = {"<img src=x onerror=alert(1)>", "a\"b'c&d"}});
  StartPages();
  const std::string id = AddController(plc.port());
  std::string b = Fragment("id=" + id + "&for=count&q=" + QueryEscape("<"));
  EXPECT_TRUE(Has(b, "data-key=\"&lt;img src=x onerror=alert(1)&gt;\"")) << b;
  EXPECT_TRUE(Has(b, "data-pick=\"1\">&lt;img src=x onerror=alert(1)&gt;</button>"));
  EXPECT_FALSE(Has(b, "<img"));
  b = Fragment("id=" + id + "&for=count&q=" + QueryEscape("\"b'"));
  // Quotes and the ampersand are written as entities inside the attribute.
  EXPECT_TRUE(Has(b, "data-key=\"a&#34;b&#39;c&amp;d\"")) << b;
  b = Fragment("id=" + id + "&for=count&q=" + QueryEscape("<script>"));
  EXPECT_TRUE(Has(b, "No tag name contains “&lt;script&gt;”.")) << b;
  EXPECT_FALSE(Has(b, "<script"));
}

TEST_F(PickTagsTest, AControllerThatDoesNotAnswerShowsTheFailure) {
  StartPages();
  // The failure text is shown with data-bad, and no tag rows are drawn.
  const std::string id = AddController(1);  // nothing listens on port 1
  const std::string b = Fragment("id=" + id + "&for=count");
  EXPECT_TRUE(Has(b, "data-bad=\"1\"")) << b;
  EXPECT_TRUE(Has(b, "Can&#39;t list the tags yet: "));
  EXPECT_FALSE(Has(b, "data-key="));
}

}  // namespace
}  // namespace tallywick
