// The Logix connection page: the tag list found by name, listed again on
// demand, live values, one tag read as typed, and a listing that fails,
// against the Logix test server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "setup_page/pages/tags.h"
#include "support/logix_server.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::LogixServer;
using testsupport::LogixServerOptions;

// Each case builds a query from pairs and checks the parsed fields. q and one lose surrounding
// spaces and tabs, and a repeated q keeps its first value ("a", not "b"). Reload is true for any
// nonempty value, even "no", and false when empty or absent.
TEST(TagsQuery, TrimsAndReadsTheReloadFlag) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string q, one;
    bool reload;
  } cases[] = {
      {{}, "", "", false},
      {{{"q", "  line1 "}, {"one", "\tLine1.Count "}}, "line1", "Line1.Count", false},
      {{{"reload", "1"}}, "", "", true},
      {{{"reload", ""}}, "", "", false},
      {{{"reload", "no"}, {"q", "a"}, {"q", "b"}}, "a", "", true},
  };
  for (const auto& c : cases) {
    Values v;
    for (const auto& [k, val] : c.query) v.Add(k, val);
    tagsQuery got = parseTagsQuery(v);
    EXPECT_EQ(got.Q, c.q);
    EXPECT_EQ(got.One, c.one);
    EXPECT_EQ(got.Reload, c.reload) << c.q;
  }
}

// Matching is a case-insensitive substring test on the name: "LINE" finds Line1, Line1.Count and
// line2_run, "1.c" finds only Line1.Count, and the empty query finds all four. Rows keep the
// list's order, and Matched counts every match even when Rows is cut short.
TEST(TagsMatch, IgnoresCaseKeepsListOrderAndShowsTwoHundred) {
  const std::vector<LogixTag> tags = {
      {"Count", "DINT", true}, {"Line1", "Line", false}, {"Line1.Count", "DINT", true}, {"line2_run", "BOOL", true}};
  struct Case {
    std::string q;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Count", "Line1", "Line1.Count", "line2_run"}},
      {"LINE", {"Line1", "Line1.Count", "line2_run"}},
      {"count", {"Count", "Line1.Count"}},
      {"1.c", {"Line1.Count"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    tagMatch m = matchTags(tags, c.q);
    std::vector<std::string> names;
    for (const tagRow& r : m.Rows) names.push_back(r.Name);
    EXPECT_EQ(names, c.names) << c.q;
    EXPECT_EQ(m.Matched, c.names.size());
  }
  // With "Line1" the rows are Line1 then Line1.Count, so index 0 and 1 pick those two in list
  // order.
  EXPECT_FALSE(matchTags(tags, "Line1").Rows[0].Live);
  EXPECT_TRUE(matchTags(tags, "Line1").Rows[1].Live);

  // The 350 names T1000 to T1349 all contain "t1" once case is ignored, and the 50 U names do not.
  // So Matched is 350 while Rows stops at kMaxTagRows. The last row, T1199, is the 200th T name,
  // so rows are the first matches in list order.
  std::vector<LogixTag> many;
  for (int i = 0; i < 350; i++) many.push_back({"T" + std::to_string(1000 + i), "DINT", true});
  for (int i = 0; i < 50; i++) many.push_back({"U" + std::to_string(1000 + i), "DINT", true});
  tagMatch m = matchTags(many, "t1");
  EXPECT_EQ(m.Matched, 350u);
  ASSERT_EQ(m.Rows.size(), kMaxTagRows);
  EXPECT_EQ(m.Rows.back().Name, "T1199");
}

// A reader with a failure time gives "failed" whatever the second flag says. An ok reader gives
// "ok" only when that flag is true, and "connecting" otherwise.
TEST(TagsPhase, FollowsTheReaderThenTheListing) {
  ReaderState ok;
  ok.ok = true;
  ReaderState failing;
  // failedAt is set five seconds past the zero time so that it differs from the default value; ok
  // stays false.
  failing.failedAt = SystemTime{} + std::chrono::seconds(5);
  EXPECT_EQ(tagsPhase(ok, true), "ok");
  EXPECT_EQ(tagsPhase(ok, false), "connecting");
  EXPECT_EQ(tagsPhase(failing, true), "failed");
  EXPECT_EQ(tagsPhase(failing, false), "failed");
  // Keys come out as id, one, q, and the space in "a b" becomes "+". Empty fields are left out, so
  // a default query gives just "id=c1".
  EXPECT_EQ(tagsLiveQuery("c1", tagsQuery{.Q = "a b", .One = "Line1.Count"}), "id=c1&one=Line1.Count&q=a+b");
  EXPECT_EQ(tagsLiveQuery("c1", {}), "id=c1");
}

// Four threads each force a listing at once. The lister counts the calls running together and
// keeps the peak in most. Four calls with a peak of 1 show that each forced listing runs on its
// own, one after another.
TEST(TagList, ListingsOfOneConnectionNeverOverlap) {
  std::atomic<int> running{0}, most{0}, calls{0};
  LogixTagList list(Connection{}, [&](const Context&, const Connection&) -> Result<std::vector<LogixTag>> {
    const int now = ++running;
    most = std::max(most.load(), now);
    calls++;
    // The 20 ms sleep holds each call open long enough for an overlap to show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running--;
    return std::vector<LogixTag>{{"Dint", "DINT", true}};
  });
  {
    std::vector<std::jthread> pages;
    // The jthreads join as the block ends, so all four listings are done before the counts are
    // read.
    for (int i = 0; i < 4; i++) pages.emplace_back([&] { EXPECT_TRUE(list.Tags(Context::Background(), true).ok()); });
  }
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(most.load(), 1);
}

class TagsPageTest : public SourcePagesTest {
 protected:
  // The first is "Press PLC", later ones "Press PLC 2", ...: names are unique.
  std::string AddController(int port, int64_t slot = 0) {
    // controllers_ is post-incremented, so the second call sees 2 and names "Press PLC 2", the
    // third "Press PLC 3".
    const std::string name = controllers_++ == 0 ? "Press PLC" : "Press PLC " + std::to_string(controllers_);
    auto id = agent_->SaveConnection("", testsupport::LogixTo(name, port, slot, 200));
    EXPECT_TRUE(id.ok()) << id.error().text();
    // On failure the empty ID lets the test go on to its own checks, which then fail, instead of
    // reading an absent value.
    return id.ok() ? *id : "";
  }
  int controllers_ = 0;
};

TEST_F(TagsPageTest, ListsFindsAndShowsValuesOfReadableTags) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  // LINE1 in capitals still finds the Line1 rows, because matching ignores case.
  auto res = Get("/connection?id=" + id + "&q=LINE1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& b = res->body;
  EXPECT_TRUE(Has(b, "Connection · ControlLogix"));
  EXPECT_TRUE(Has(b, "<h1>Press PLC</h1>"));
  EXPECT_TRUE(Has(b, "data-phase=\"ok\""));
  // &#39; is the escaped apostrophe; the listing worked, so no failure text may appear.
  EXPECT_FALSE(Has(b, "Can&#39;t list"));
  // Line1 and its members, Line1_Running; the structure is read by member.
  EXPECT_TRUE(Has(b, "<tr data-tag=\"Line1.Count\"><td>Line1.Count</td><td>DINT</td><td data-f=\"value\">42</td>"))
      << b;
  EXPECT_TRUE(Has(b, "<tr data-tag=\"Line1_Running\"><td>Line1_Running</td><td>BOOL</td>"));
  // A structure row has no data-tag and shows a help text in place of a value, because only its
  // members are read.
  EXPECT_TRUE(Has(b, "<tr><td>Line1</td><td>Line</td><td class=\"help\">read a member or element below</td>"));
  // The array row also has no data-tag: the whole array is not read live.
  EXPECT_TRUE(Has(b, "<tr><td>Line1.Temps</td><td>REAL[4]</td>"));
  // The live stream's URL repeats the id and the search, with & escaped as &amp; inside the
  // attribute.
  EXPECT_TRUE(Has(b, "data-live=\"/connection/events?id=" + id + "&amp;q=LINE1\""));
  // Dint does not contain "line1", so it gets no row.
  EXPECT_FALSE(Has(b, "data-tag=\"Dint\""));
  EXPECT_TRUE(Has(b, " of ")) << b;
  EXPECT_TRUE(Has(b, "tags match. Listed when the page first opened; List again picks up tags added since."));
  // Fewer than 200 matches, so no note about a cut list.
  EXPECT_FALSE(Has(b, "Showing the first"));

  // No search: the count of all tags; no such name: the search in quotes.
  res = Get("/connection?id=" + id);
  ASSERT_TRUE(res);
  // Without a search every tag is listed, so a value from outside Line1 shows as well.
  EXPECT_TRUE(Has(res->body, "<td data-f=\"value\">123456</td>")) << res->body;
  EXPECT_TRUE(Has(res->body, " tags. Listed when the page first opened"));
  res = Get("/connection?id=" + id + "&q=nosuch");
  ASSERT_TRUE(res);
  // The unmatched search is echoed in curly quotes.
  EXPECT_TRUE(Has(res->body, "No tag name contains “nosuch”."));
}

TEST_F(TagsPageTest, EachLogixConnectionHasOneTagListWhileItsReaderLasts) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  const std::string other = AddModbus("Press");
  auto list = agent_->TagList(id);
  ASSERT_NE(list, nullptr);
  // A second call returns the same list object, not a new one.
  EXPECT_EQ(agent_->TagList(id), list);
  // A Modbus connection gets no tag list.
  EXPECT_EQ(agent_->TagList(other), nullptr);
  // Saved unchanged: the same reader, the same list.
  Connection c = *agent_->Sources().connection(id);
  // Saving an unchanged copy keeps the reader, and so keeps the same list.
  ASSERT_TRUE(agent_->SaveConnection("", c).ok());
  EXPECT_EQ(agent_->TagList(id), list);
  // Changed: a new reader lists the changed connection afresh.
  c.PollMS = 500;
  ASSERT_TRUE(agent_->SaveConnection("", c).ok());
  auto changed = agent_->TagList(id);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, list);
  // DeleteConnection returns an empty error on success, hence ASSERT_FALSE; afterwards the ID has
  // no list.
  ASSERT_FALSE(agent_->DeleteConnection(id));
  EXPECT_EQ(agent_->TagList(id), nullptr);
}

TEST_F(TagsPageTest, ManyMatchesShowTheFirstTwoHundred) {
  LogixServer plc(LogixServerOptions{.extraTags = 350});
  StartPages();
  const std::string id = AddController(plc.port());
  auto res = Get("/connection?id=" + id + "&q=extra");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The count covers all 350 extra tags, while only 200 rows follow.
  EXPECT_TRUE(Has(res->body, "350 of ")) << res->body.substr(0, 3000);
  EXPECT_TRUE(Has(res->body, " tags match. Showing the first 200; type more of the name to narrow the list."));
  size_t rows = 0;
  // Each hit moves at one past itself, so the same hit is not counted twice.
  for (size_t at = 0; (at = res->body.find("<tr data-tag=\"Extra", at)) != std::string::npos; at++) rows++;
  EXPECT_EQ(rows, 200u);
}

TEST_F(TagsPageTest, ListsAgainOnlyWhenAsked) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  ASSERT_TRUE(Get("/connection?id=" + id + "&q=nosuch"));
  // Each listing opens a session of its own; the reader keeps its one.
  const int listed = plc.Sessions();
  ASSERT_TRUE(Get("/connection?id=" + id + "&q=nosuch"));
  // A second page without reload reuses the listing and opens no session.
  EXPECT_EQ(plc.Sessions(), listed);
  auto res = Get("/connection?id=" + id + "&q=nosuch&reload=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // reload=1 lists again, which opens exactly one more session.
  EXPECT_EQ(plc.Sessions(), listed + 1);
  // A changed connection has a new reader and lists anew.
  Connection c = testsupport::LogixTo("Press PLC", plc.port(), 0, 300);
  c.ID = id;
  ASSERT_TRUE(agent_->SaveConnection("", c).ok());
  ASSERT_TRUE(Get("/connection?id=" + id + "&q=nosuch"));
  // listed + 1 after the reload, plus the new reader's session and the new listing's, gives at
  // least listed + 3.
  EXPECT_GE(plc.Sessions(), listed + 3);  // the new reader's session and the listing's
}

TEST_F(TagsPageTest, ATypedTagIsCheckedThenRead) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  struct Case {
    std::string one;
    std::string want;
  } cases[] = {
      {"Line1.Count", "Value now: <b id=\"one\">42</b> (DINT)"},
      {"Program:MainProgram.Speed", "Value now: <b id=\"one\">12.25</b> (REAL)"},
      {"PartNo", "Value now: <b id=\"one\">AB-12</b>"},
      {"NoSuchTag", "Value now: <b id=\"one\">–  "},
      // A controller answers a whole array's name with its first element.
      {"Counts", "Value now: <b id=\"one\">–  a list of values; read one element, like Tag[0]</b></p>"},
      {"counts", "Value now: <b id=\"one\">–  a list of values; read one element, like Tag[0]</b></p>"},
      {"Counts[3]", "Value now: <b id=\"one\">30</b> (DINT)"},
      {"bad<i>name", "&#34;bad&lt;i&gt;name&#34; is not a tag name; use the name as Studio 5000 shows it"},
  };
  for (const auto& c : cases) {
    // q=zzz matches no tag, so the only value on the page is the typed read. QueryEscape carries
    // [, <, > and : through the URL intact.
    auto res = Get("/connection?id=" + id + "&q=zzz&one=" + QueryEscape(c.one));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Has(res->body, c.want)) << c.one << "\n" << res->body;
  }
  // The stream does not read the whole array either, so the page keeps
  // saying why.
  const std::string event = EventWith("/connection/events?id=" + id + "&one=Counts", "\"phase\"");
  EXPECT_TRUE(Has(event, "\"one\":\"\"")) << event;
  // The refused name is neither kept in the forms nor read.
  auto res = Get("/connection?id=" + id + "&one=" + QueryEscape("bad<i>name"));
  ASSERT_TRUE(res);
  EXPECT_FALSE(Has(res->body, "Value now"));
  // The refused name is not put back into the form's one field.
  EXPECT_FALSE(Has(res->body, "name=\"one\" value=\"bad"));
  EXPECT_FALSE(Has(res->body, "<i>"));
}

TEST_F(TagsPageTest, AFailedListingSaysWhyInPlaceOfTheTable) {
  LogixServer noListing(LogixServerOptions{.listing = false});
  LogixServer slotZero;
  LogixServer silent;
  silent.SetSilent(true);
  StartPages();
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {AddController(noListing.port()), "Can&#39;t list the tags yet: the controller didn&#39;t list its tags: "},
      {AddController(slotZero.port(), 2), "Can&#39;t list the tags yet: the controller at 127.0.0.1:" +
                                               std::to_string(slotZero.port()) + " refused a session: check the slot (2)"},
      {AddController(silent.port()), "Can&#39;t list the tags yet: no answer from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto res = Get("/connection?id=" + c.id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(Has(res->body, c.want)) << res->body;
    // Nothing maps to these connections, but the page asked them for reads:
    // it says how those went.
    EXPECT_FALSE(Has(res->body, "Not reading")) << res->body;
    // Only the refused session also makes the reader fail, so only that case shows a read failure
    // time.
    if (c.id == cases[1].id) {
      EXPECT_TRUE(Has(res->body, "Can&#39;t read since ")) << res->body;
    }
    // A failed listing shows its reason in place of the table and in place of the empty-list
    // message.
    EXPECT_FALSE(Has(res->body, "<table"));
    EXPECT_FALSE(Has(res->body, "The controller listed no tags"));
    EXPECT_FALSE(Has(res->body, "data-phase=\"ok\""));
    if (c.id == cases[0].id) {
      // The stream keeps trying the listing and says it is not done yet.
      const std::string event = EventWith("/connection/events?id=" + c.id, "phase");
      EXPECT_TRUE(Has(event, "\"phase\":\"connecting\"")) << event;
    }
  }
}

// A mapping of a whole array would send its first element as if it were
// the value; saving lists the tags when no page has, and refuses it.
TEST_F(TagsPageTest, AMappingOfAWholeArrayIsRefused) {
  LogixServer plc;
  PairMainFeed();
  StartPages();
  const std::string id = AddController(plc.port());
  // Saves mapping m1 with its Cycles point set to the tag and returns the save's error.
  auto machine = [&](const std::string& tag) {
    Mapping m;
    m.Connection = id;
    m.Cycles = Point{.Node = tag};
    return agent_->SaveMapping("m1", m);
  };
  // Saves meter e1 with its Total point set to the tag; scale and interval are set so that only
  // the tag can fail the save.
  auto meter = [&](const std::string& tag) {
    MeterMapping m;
    m.Connection = id;
    m.Total = Point{.Node = tag};
    m.TotalScale = 1;
    m.EverySeconds = 5;
    return agent_->SaveMeterMapping("e1", m);
  };
  // No page has listed the tags yet: saving lists them.
  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {"Counts", "Counts: a list of values; read one element, like Tag[0]"},
      {"COUNTS", "COUNTS: a list of values; read one element, like Tag[0]"},
      {"Counts[2]", ""},
      {"Line1.Count", ""},
  };
  // Both kinds refuse a whole array, whatever its case ("COUNTS"), and the error starts with the
  // name as typed. An element or a member saves with empty error text.
  for (const Case& c : cases) {
    EXPECT_EQ(machine(c.tag).text(), c.error) << c.tag;
    EXPECT_EQ(meter(c.tag).text(), c.error) << c.tag;
  }
}

TEST_F(TagsPageTest, HostileTagNamesAndSearchesAreEscaped) {
  LogixServer plc(LogixServerOptions{.extraNames = {"<img src=x onerror=alert(1)>", "a\"b'c&d"}});
  StartPages();
  const std::string id = AddController(plc.port());
  // A search of "<" matches the name that holds markup, and that name must show as text.
  auto res = Get("/connection?id=" + id + "&q=" + QueryEscape("<"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(Has(res->body, "<td>&lt;img src=x onerror=alert(1)&gt;</td>")) << res->body;
  EXPECT_FALSE(Has(res->body, "<img"));
  // The search box echoes the search escaped.
  EXPECT_TRUE(Has(res->body, "value=\"&lt;\""));
  res = Get("/connection?id=" + id + "&q=" + QueryEscape("\"b'"));
  ASSERT_TRUE(res);
  // Inside data-tag the double quote becomes &#34;, the apostrophe &#39; and the ampersand &amp;.
  EXPECT_TRUE(Has(res->body, "data-tag=\"a&#34;b&#39;c&amp;d\"")) << res->body;
  res = Get("/connection?id=" + id + "&q=" + QueryEscape("<script>"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(Has(res->body, "No tag name contains “&lt;script&gt;”."));
}

TEST_F(TagsPageTest, TheStreamSendsLiveValuesAndEndsWithTheConnection) {
  LogixServer plc;
  StartPages();
  const std::string id = AddController(plc.port());
  // The test then waits until the new value appears, which proves it reached the stream.
  plc.SetDint("Dint", 5150);
  const std::string path = "/connection/events?id=" + id + "&one=Line1.Count&q=dint";
  std::string event = EventWith(path, "\"Dint\":\"5150\"");
  // q=dint matches Dint and Udint, so values holds exactly those two. 4000000000 is above the
  // signed 32-bit range and still comes out whole.
  EXPECT_TRUE(Has(event, "\"values\":{\"Dint\":\"5150\",\"Udint\":\"4000000000\"}")) << event;
  EXPECT_TRUE(Has(event, "\"phase\":\"ok\""));
  EXPECT_TRUE(Has(event, "\"stateOk\":true"));
  // one=Line1.Count is read alongside the listed values.
  EXPECT_TRUE(Has(event, "\"one\":\"42\""));
  // A bad typed tag is left out rather than read.
  event = EventWith("/connection/events?id=" + id + "&one=" + QueryEscape("no<good>") + "&q=dint", "\"Dint\"");
  EXPECT_TRUE(Has(event, "\"one\":\"\"")) << event;

  // The controller goes: the phase turns to failed, which reloads the page.
  plc.SetSilent(true);
  // Silencing the server and dropping its links makes the reader fail; the stream then sends phase
  // failed.
  plc.DropConnections();
  event = EventWith(path, "\"phase\":\"failed\"");
  EXPECT_TRUE(Has(event, "\"phase\":\"failed\"")) << event;

  ASSERT_FALSE(agent_->DeleteConnection(id));
  auto gone = Get(path);
  ASSERT_TRUE(gone);
  // With the connection deleted, the stream answers 204 and sends no body.
  EXPECT_EQ(gone->status, 204);
}

}  // namespace
}  // namespace tallywick
