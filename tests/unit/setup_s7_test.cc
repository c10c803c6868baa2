// The S7 connection page: the address list, its rows and the live stream,
// against a scripted S7 server on 127.0.0.1.
#include <gtest/gtest.h>

#include "setup_page/pages/s7.h"
#include "support/s7_script_server.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::Named;
using testsupport::ScriptedS7Server;

Values ReadQuery(const std::string& read) {
  Values v;
  v.Add("id", "c1");
  v.Add("read", read);
  return v;
}

// Each case gives the raw "read" text and the addresses expected back. Spaces, commas, CR and LF
// all separate entries. "mw20", "%MW20" and "DB10.W4" count as repeats of an earlier spelling, so
// the first spelling is the one kept. Entries that are not valid addresses, such as "DB0.DBW0" and
// "hello", stay in the list. Empty or separator-only input gives no addresses.
TEST(S7Query, SplitsTrimsDropsRepeatsAndKeepsTwenty) {
  struct Case {
    std::string read;
    std::vector<std::string> want;
  } cases[] = {
      {"MW20\nmw20\n%MW20", {"MW20"}},
      {" db10.dbw4 , DB10.DBW4,\r\nDB10.W4\r\n\nM0.0", {"db10.dbw4", "M0.0"}},
      {"DB0.DBW0\nDB0.DBW0\nhello", {"DB0.DBW0", "hello"}},
      {"", {}},
      {" , \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseS7Query(ReadQuery(c.read)), c.want) << c.read;

  // Builds 25 lines, DB1.DBB0 to DB1.DBB24. The parser keeps only the first 20, so the last one
  // kept is DB1.DBB19.
  std::string many;
  for (int i = 0; i < 25; i++) many += "DB1.DBB" + std::to_string(i) + "\n";
  auto twenty = parseS7Query(ReadQuery(many));
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.back(), "DB1.DBB19");
  // Text() joins the kept addresses with newlines, so the first newline falls right after
  // "DB1.DBB0", at offset 8.
  EXPECT_EQ(s7Query{twenty}.Text().find('\n'), std::string("DB1.DBB0").size());
}

// s7Shown prefers Text when set, whether the value is good ("true") or failed ("Hello"). A good
// value without Text prints its number, and a failed one without Text shows a dash and the error.
// s7LiveQuery leaves out "read" for an empty list and joins addresses with an escaped newline
// (%0A).
TEST(S7Query, ShownValues) {
  EXPECT_EQ(s7Shown(Value{.V = 12.5, .OK = true, .Type = "REAL"}), "12.5");
  EXPECT_EQ(s7Shown(Value{.V = 1, .OK = true, .Text = "true", .Type = "BOOL"}), "true");
  EXPECT_EQ(s7Shown(Value{.Err = "text, not a number", .Text = "Hello"}), "Hello");
  EXPECT_EQ(s7Shown(Value{.Err = "not read yet"}), "–  not read yet");
  EXPECT_EQ(s7LiveQuery("c1", {}), "id=c1");
  EXPECT_EQ(s7LiveQuery("c1", {"MW2", "db1.dbw0"}), "id=c1&read=MW2%0Adb1.dbw0");
}

// SourcePagesTest supplies the pages, the agent and the Get helper. Each test here also runs its
// own scripted PLC.
class S7PageTest : public SourcePagesTest {
 protected:
  // Every byte holds its own address (mod 256), in every area.
  static std::vector<uint8_t> Memory() {
    // 300 bytes, so the cast wraps addresses 256 to 299 back to 0 to 43.
    std::vector<uint8_t> m(300);
    for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<uint8_t>(i);
    return m;
  }
  // On a failed save this records the failure and returns an empty id, so the test goes on without
  // dereferencing an error.
  std::string AddPlc(int port) {
    auto id = agent_->SaveConnection("", testsupport::S7To("Line PLC", port, 1, 1000));
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  ScriptedS7Server plc_{ScriptedS7Server::PlcHandler(480, Memory())};
};

// Four addresses are asked for. The repeat mw20 is dropped from the textarea, the rows and the
// live URL. Good rows carry an upper-case key and a typed value, and the invalid DB0.DBW0 gets an
// error row with no key. The mapping's addresses are listed in their own section.
TEST_F(S7PageTest, RowsAsTypedWithLiveKeysBadRowsAndMappedAddresses) {
  StartPages();
  const std::string id = AddPlc(plc_.port());
  Mapping m;
  m.Connection = id;
  m.Rules = {Rule{Named("db1.dbx3.1"), "on", 0, "run"}};
  m.Cycles = Named("MW8");
  ASSERT_FALSE(agent_->SaveMapping("m1", m));

  auto res = Get("/connection?id=" + id + "&read=" + QueryEscape("db10.dbw4\nMW20\nmw20\nDB0.DBW0"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_TRUE(Has(page, "Connection · Siemens S7")) << page;
  EXPECT_TRUE(Has(page, "Siemens S7 · rack 0, slot 1")) << page;
  EXPECT_TRUE(Has(page, "<dd>Press 1</dd>")) << page;
  EXPECT_TRUE(Has(page, ">db10.dbw4\nMW20\nDB0.DBW0</textarea>")) << page;
  // Bytes 4 and 5 hold 4 and 5: 0x0405.
  EXPECT_TRUE(Has(page, "<tr data-key=\"DB10.DBW4\"><td>db10.dbw4</td><td data-f=\"type\">INT</td>"
                        "<td data-f=\"value\">1029</td></tr>"))
      << page;
  // MW20 reads bytes 20 and 21, which hold 20 and 21: 0x1415 = 5141.
  EXPECT_TRUE(Has(page, "<tr data-key=\"MW20\"><td>MW20</td><td data-f=\"type\">INT</td><td "
                        "data-f=\"value\">5141</td></tr>"))
      << page;
  // Only the first spelling gets a row.
  EXPECT_FALSE(Has(page, "<td>mw20</td>"));
  EXPECT_TRUE(Has(page, "<tr><td>DB0.DBW0</td><td data-f=\"type\"></td><td data-f=\"value\" class=\"bad\">"
                        "&#34;DB0.DBW0&#34;: data blocks are numbered 1 to 65535</td></tr>"))
      << page;
  // The mappings' addresses in their key form, sorted.
  const size_t mapped = page.find("Read by the mappings");
  ASSERT_NE(mapped, std::string::npos) << page;
  // Both lookups start at the section heading, so matches elsewhere on the page do not count.
  const size_t bit = page.find("<td>DB1.DBX3.1</td>", mapped), word = page.find("<td>MW8</td>", mapped);
  EXPECT_NE(bit, std::string::npos) << page;
  EXPECT_NE(word, std::string::npos) << page;
  EXPECT_LT(bit, word);
  EXPECT_TRUE(Has(page, "Up to 20 addresses are read at a time."));
  // The stream URL carries the same deduplicated list, and its & is written as &amp; inside the
  // HTML attribute.
  EXPECT_TRUE(Has(page, "data-live=\"/connection/events?id=" + id + "&amp;read=db10.dbw4%0AMW20%0ADB0.DBW0\""))
      << page;
}

TEST_F(S7PageTest, AnEmptyListStillConnectsAndTheWatchEndsWithThePage) {
  StartPages();
  const std::string id = AddPlc(plc_.port());
  auto res = Get("/connection?id=" + id);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // One accepted connection shows the page still connects even though the list asks for nothing.
  EXPECT_EQ(plc_.accepted(), 1) << "the empty watch connects the reader";
  EXPECT_FALSE(Has(res->body, "<table"));
  EXPECT_TRUE(Has(res->body, "None yet. Map one from the Machines page."));
  EXPECT_TRUE(Has(res->body, "Connected")) << res->body;
  // Once the page is served nothing watches the reader any more, so it goes inactive.
  EXPECT_TRUE(Eventually([&] { return !agent_->Reader(id)->State().active; }));
}

TEST_F(S7PageTest, TheStreamSendsValuesByKeyAndEndsWithItsConnection) {
  StartPages();
  const std::string id = AddPlc(plc_.port());
  Mapping m;
  m.Connection = id;
  m.Cycles = Named("MB7");
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  // The first message may come before the stream's own watch is read; the
  // next ones follow the reader.
  Json live;
  std::string body;
  // The callback splits the event stream on blank lines and parses each message. It returns false
  // to stop reading at the first message where DB2.DBB9 reads "9".
  srv_.Client().Get("/connection/events?id=" + id + "&read=" + QueryEscape("db2.dbb9,M1.1,DB0.DBW0"), Host(),
                    [&](const char* data, size_t n) {
                      body.append(data, n);
                      for (size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2)) {
                        auto j = DecodeJson(body.substr(6, end - 6));  // after "data: "
                        if (j.ok() && (*j)["values"].value("DB2.DBB9", "") == "9") {
                          live = *j;
                          return false;
                        }
                      }
                      return true;
                    });
  ASSERT_TRUE(live.is_object()) << body;
  // Three values: the stream's DB2.DBB9 and M1.1, plus the mapping's MB7. The invalid DB0.DBW0
  // adds none.
  EXPECT_EQ(live["values"].size(), 3u) << live.dump();
  EXPECT_EQ(live["values"]["MB7"], "7");
  EXPECT_EQ(live["types"]["DB2.DBB9"], "BYTE");
  EXPECT_EQ(live["values"]["M1.1"], "false");  // byte 1 is 0b1: bit 1 is clear
  EXPECT_EQ(live["types"]["M1.1"], "BOOL");
  EXPECT_EQ(live["types"]["MB7"], "BYTE");
  EXPECT_EQ(live["stateOk"], true);
  // The stream's watch goes with it; the mapping still reads.
  EXPECT_TRUE(Eventually([&] {
    auto nodes = agent_->Reader(id)->Latest()->nodes;
    return nodes.size() == 1 && nodes.count("MB7") == 1;
  }));
  ASSERT_FALSE(agent_->DeleteMapping("m1"));
  ASSERT_FALSE(agent_->DeleteConnection(id));
  // With the connection deleted, a stream for its id ends at once with 204.
  EXPECT_EQ(Get("/connection/events?id=" + id)->status, 204);
}

}  // namespace
}  // namespace tallywick
