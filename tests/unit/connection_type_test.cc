// A connection type registered by the tests alone (support/signal_type):
// the connection form, the mapping page and the reader all work with it
// through its row, with no file of src/ knowing it.
#include <gtest/gtest.h>

#include "devices/rows.h"
#include "setup_page/pages/connections.h"
#include "support/signal_type.h"
#include "support/test_values.h"
#include "unit/setup_pages_fixture.h"

namespace tallywick {
namespace {

using testsupport::kSignalRow;
using testsupport::SignalTypeRegistered;

// Plain substring search over a rendered page body: true when the text appears anywhere, so it
// checks presence only, not position or count.
bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// The built-in rows are listed in the order the pages show them. Registering them a second time
// keeps the count at four rather than adding duplicates. An unknown id such as "profinet" falls
// back to the first row, and the check compares addresses, so it must be the kModbusRow object
// itself.
TEST(ConnectionTypeRows, TheBuiltInRowsComeFirstInThePagesOrder) {
  std::vector<std::string_view> ids;
  for (const ConnectionType* t : connectionTypes()) ids.push_back(t->id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"modbus", "opcua", "logix", "s7"}));
  // Registering them again changes nothing.
  registerBuiltInConnectionTypes();
  EXPECT_EQ(connectionTypes().size(), 4u);
  EXPECT_EQ(&connectionTypeOrFirst("profinet"), &kModbusRow);
}

// The test row exists only while a SignalTypeRegistered object is alive. Inside the block, lookups
// return kSignalRow and validation uses the row's port range and point form. After the block,
// lookup gives nullptr and the "pick ..." message no longer lists "Signal box".
TEST(ConnectionTypeRows, ARegisteredTypeIsOfferedCheckedAndGoneAgain) {
  {
    SignalTypeRegistered registered;
    EXPECT_EQ(connectionType("signalbox"), &kSignalRow);
    EXPECT_EQ(typeName("signalbox"), "Signal box");
    EXPECT_TRUE(named("signalbox"));
    Connection c{.ID = "c00000001",
                 .Name = "Bench",
                 .Type = "signalbox",
                 .Host = "10.0.0.9",
                 .Port = 12,
                 .PollMS = 200};
    // Port 12 is outside the row's range of 1 to 9. Port 7 passes, and an Error that holds no
    // failure tests false.
    EXPECT_EQ(c.validate().text(), "the port must be between 1 and 9");
    c.Port = 7;
    EXPECT_FALSE(c.validate());
    // A node of "relay" fails the row's point check, and the message names the sig.N form the row
    // expects.
    EXPECT_EQ(Point{.Node = "relay"}.validate("signalbox").text(),
              "\"relay\" is not a signal; signals are written sig.N");
    const Connection unknown{.Name = "x", .Type = "nothing"};
    // The choices in this message follow the registered rows in order, so the test row comes last,
    // after the four built-ins.
    EXPECT_EQ(unknown.validate().text(), "pick Modbus TCP, OPC UA, ControlLogix, Siemens S7 or Signal box");
  }
  EXPECT_EQ(connectionType("signalbox"), nullptr);
  const Connection unknown{.Name = "x", .Type = "nothing"};
  EXPECT_EQ(unknown.validate().text(), "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7");
}

// newConnectionForm fills the text fields from the row's defaults: port "7", poll "200", and an
// empty unit because the row has none. connection() parses the text. A non-numeric port gets a
// message naming the row's default port, while "3" becomes the int 3 and formats back to "3".
TEST(ConnectionTypeRows, TheFormIsTheRowsFields) {
  SignalTypeRegistered registered;
  connectionForm f = newConnectionForm("signalbox");
  EXPECT_EQ(std::tie(f.Type, f.Port, f.PollMS, f.Unit), std::make_tuple("signalbox", "7", "200", ""));
  // The comma operator makes three assignments in one statement.
  f.Name = "Bench", f.Host = "10.0.0.9", f.Port = "seven";
  EXPECT_EQ(f.connection().error().text(), "the port must be a number (signal boxes use 7)");
  f.Port = "3";
  auto c = f.connection();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::tie(c->Type, c->Host, c->Port, c->PollMS), std::make_tuple("signalbox", "10.0.0.9", 3, 200));
  EXPECT_EQ(formFromConnection(*c).Port, "3");
}

// Holding the registration as a member keeps the signal type registered for the whole test,
// including while the pages serve requests. By C++ rules it is built after the base fixture and
// destroyed before it.
class SignalTypePagesTest : public SourcePagesTest {
 protected:
  SignalTypeRegistered registered_;
};

// Traces the row through the whole server. The add form uses the row's texts and port, and a save
// with a bad port is refused with 422. A good save redirects with 303, and the list shows the
// row's summary. The mapping page uses the row's column name, hint and placeholder. Finally, the
// reader answers for the saved connection.
TEST_F(SignalTypePagesTest, ConnectionFormMappingPageAndReaderWork) {
  StartPages();
  auto form = Get("/connections?add=signalbox");
  ASSERT_EQ(form->status, 200);
  EXPECT_TRUE(Has(form->body, "Add a Signal box connection"));
  EXPECT_TRUE(Has(form->body, "A signal box answers on port 7."));
  EXPECT_TRUE(Has(form->body, "name=\"port\" value=\"7\""));
  // The row defines no unit field, so the form omits the unit input entirely.
  EXPECT_FALSE(Has(form->body, "name=\"unit\""));

  auto res = Post(
      "/connections/save",
      {{"type", "signalbox"}, {"name", "Bench"}, {"host", "127.0.0.1"}, {"port", "12"}, {"pollMs", "200"}});
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(Has(res->body, "the port must be between 1 and 9"));
  res = Post(
      "/connections/save",
      {{"type", "signalbox"}, {"name", "Bench"}, {"host", "127.0.0.1"}, {"port", "7"}, {"pollMs", "200"}});
  ASSERT_EQ(res->status, 303) << res->body;
  // Connection IDs are assigned on save, so the test reads the ID back from the agent's sources.
  ASSERT_EQ(agent_->Sources().Connections.size(), 1u);
  const std::string id = agent_->Sources().Connections[0].ID;
  EXPECT_TRUE(Has(Get("/connections")->body, "Signal box · port 7"));

  auto page = Get("/mapping?machine=m1&connection=" + id);
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(Has(page->body, "<th>Signal</th>"));
  EXPECT_TRUE(Has(page->body, "Type a signal as sig.N."));
  EXPECT_TRUE(Has(page->body, "placeholder=\"sig.1\""));

  // The nodes are typed "SIG.1" and "Sig.4" on purpose, to show that saving rewrites them in the
  // row's canonical lower-case form.
  res = Post("/mapping/save", {{"machine", "m1"},
                               {"connection", id},
                               {"rule0.node", "SIG.1"},
                               {"rule0.test", "on"},
                               {"rule0.status", "run"},
                               {"otherwise", "idle"},
                               {"cycles.node", "Sig.4"}});
  ASSERT_EQ(res->status, 303) << res->body;
  auto saved = agent_->Mapping("m1");
  ASSERT_TRUE(saved.mapping);
  EXPECT_EQ(saved.mapping->Rules.at(0).Point.Node, "sig.1") << "saved in the row's canonical form";
  EXPECT_EQ(saved.mapping->Cycles->Node, "sig.4");

  std::shared_ptr<Reader> reader = agent_->Reader(id);
  ASSERT_TRUE(reader);
  // The reader fills its values in the background, so the test first waits for sig.4 to read OK
  // with Eventually. It then checks the numbers the test row reports: 40 for sig.4 and 10 for
  // sig.1.
  EXPECT_TRUE(Eventually([&] { return reader->Value(Point{.Node = "sig.4"}).OK; }));
  EXPECT_EQ(reader->Value(Point{.Node = "sig.4"}).V, 40);
  EXPECT_EQ(reader->Value(Point{.Node = "sig.1"}).V, 10);
}

}  // namespace
}  // namespace tallywick
