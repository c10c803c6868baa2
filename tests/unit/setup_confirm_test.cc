// Deleting a connection and removing a machine's or a meter's mapping take a
// second step: a post without the answer changes nothing and gets the page
// that asks, naming what goes; the answer then does it.
#include <gtest/gtest.h>

#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::Modbus;

// Fixture that also pairs the Main feed meter, so a meter mapping has a paired device the question
// can name.
class ConfirmPagesTest : public SourcePagesTest {
 protected:
  void SetUp() override {
    SourcePagesTest::SetUp();
    PairMainFeed();
  }
};

// Each delete route is posted four ways: bare, with a wrong answer, with the answer but no token,
// and with the answer and the token. Only the last acts.
TEST_F(ConfirmPagesTest, AskFirstThenAct) {
  StartPages();
  // mapped is read by both a machine mapping and a meter mapping. spare has none, so it is the
  // connection that can be deleted.
  const std::string mapped = AddModbus("Line 1");
  const std::string spare = AddModbus("Spare <PLC>");
  Mapping m;
  m.Connection = mapped;
  m.Rules = {{Modbus("coil", 3, "bool"), "on", 0, "run"}};
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  MeterMapping mm;
  mm.Connection = mapped;
  mm.Total = Modbus("holding", 0, "uint32");
  mm.TotalScale = 1;
  mm.EverySeconds = 15;
  ASSERT_FALSE(agent_->SaveMeterMapping("e1", mm));

  struct Case {
    std::string path;
    std::pair<std::string, std::string> subject;
    std::vector<std::string> asks;  // the question and what goes, as drawn
    // Tells whether the subject has been removed; it is checked after every post.
    std::function<bool()> gone;
  };
  const std::vector<Case> cases = {
      {"/mapping/delete",
       {"machine", "m1"},
       {"<h1>Stop reading data for Press 1?</h1>", "<li>Its data mapping (1 field from Line 1) is removed.</li>",
        "Press 1 stays paired and goes on sending its tallywick, without data.",
        ">Stop reading data for this machine</button>", "href=\"/mapping?machine=m1\">Keep it</a>"},
       [&] { return !agent_->Mapping("m1").mapping; }},
      {"/meter/delete",
       {"meter", "e1"},
       {"<h1>Stop reading Main feed?</h1>", "Main feed stays paired and sends no readings",
        ">Stop reading this meter</button>"},
       [&] { return !agent_->MeterMapping("e1").mapping; }},
      {"/connections/delete",
       {"id", spare},
       {"<h1>Delete the connection Spare &lt;PLC&gt;?</h1>", "The device itself is not changed.",
        ">Delete this connection</button>"},
       [&] { return agent_->Sources().connection(spare) == nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Snapshot taken before posting, to show that the asking page writes nothing to the sources.
    const std::string before = SourcesText();
    auto res = Post(c.path, {c.subject});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (const std::string& text : c.asks) EXPECT_TRUE(Has(res->body, text)) << text << "\n" << res->body;
    // The second button posts the same fields with the answer and the token.
    EXPECT_TRUE(Has(res->body, "name=\"" + c.subject.first + "\" value=\"" + c.subject.second + "\""));
    EXPECT_TRUE(Has(res->body, "<input type=\"hidden\" name=\"confirmed\" value=\"1\">"));
    EXPECT_TRUE(Has(res->body, std::string("name=\"csrf\" value=\"") + testsupport::kTestToken + "\""));
    EXPECT_EQ(SourcesText(), before) << "nothing changes before the answer";
    EXPECT_FALSE(c.gone());

    // Any answer but "1" is no answer.
    EXPECT_EQ(Post(c.path, {c.subject, {"confirmed", "yes"}})->status, 200);
    // confirmed=yes is not "1", so the question comes back and nothing is removed.
    EXPECT_FALSE(c.gone());

    // The answer alone does not pass without the form token.
    EXPECT_EQ(Post(c.path, {c.subject, {"confirmed", "1"}}, false)->status, 403) << "the token still counts";
    EXPECT_FALSE(c.gone());

    res = Post(c.path, {c.subject, {"confirmed", "1"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_TRUE(c.gone());
  }
}

// The pages' own delete buttons carry the same question in data-confirm. One rule plus one metric
// makes the count read 2 fields.
TEST_F(ConfirmPagesTest, TheButtonsCarryTheQuestionForThePageScript) {
  StartPages();
  const std::string id = AddModbus("Line 1");
  Mapping m;
  m.Connection = id;
  m.Rules = {{Modbus("coil", 3, "bool"), "on", 0, "run"}};
  m.Metrics = {{"temp", Modbus("holding", 0, "uint16"), 1, 0}};
  ASSERT_FALSE(agent_->SaveMapping("m1", m));
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"/mapping?machine=m1",
       "data-confirm=\"Stop reading data for Press 1?\n\nIts data mapping (2 fields from Line 1) is removed."},
      {"/connections?edit=" + id, "data-confirm=\"Delete the connection Line 1?\n\nIts address and settings"},
  };
  for (const auto& [path, question] : pages) {
    auto page = Get(path);
    ASSERT_TRUE(page);
    EXPECT_TRUE(Has(page->body, question)) << path << "\n" << page->body;
  }
}

// With nothing to name, no question page is drawn, so the status is anything but the asking page's
// 200.
TEST_F(ConfirmPagesTest, NothingToAskAboutIsJustDone) {
  StartPages();
  // An unknown subject has nothing to name: the action runs as before and
  // changes nothing.
  for (const auto& [path, field] : std::vector<std::pair<std::string, std::string>>{
           {"/mapping/delete", "machine"}, {"/meter/delete", "meter"}, {"/connections/delete", "id"}}) {
    auto res = Post(path, {{field, "nobody"}});
    ASSERT_TRUE(res) << path;
    EXPECT_NE(res->status, 200) << path;
  }
}

}  // namespace
}  // namespace tallywick
