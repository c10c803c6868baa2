// The texts and option tables of the setup page.
#include <gtest/gtest.h>

#include "setup_page/html/helpers.h"
#include "setup_page/html/pieces.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::LocalTime;

using namespace std::chrono_literals;

// when gives "not yet" for the zero time. Otherwise it gives local time on a 12-hour clock with an
// unpadded hour, and seconds are cut off rather than rounded (7.999 s stays :07). 0:00 shows as 12
// AM and 12:30 as PM.
TEST(SetupHelpersTest, When) {
  struct Case {
    SystemTime t;
    std::string text;
  };
  const Case cases[] = {
      {SystemTime{}, "not yet"},
      {LocalTime(2026, 3, 4, 21, 5, 7), "2026-03-04 9:05:07 PM"},
      {LocalTime(2026, 3, 4, 21, 5, 7) + 999ms, "2026-03-04 9:05:07 PM"},
      {LocalTime(2026, 12, 31, 0, 0, 0), "2026-12-31 12:00:00 AM"},
      {LocalTime(2026, 7, 1, 12, 30, 59), "2026-07-01 12:30:59 PM"},
      {LocalTime(2026, 7, 1, 11, 59, 59), "2026-07-01 11:59:59 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(when(c.t), c.text);
}

TEST(SetupHelpersTest, Minutes) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The duration is rounded to the nearest second, halves up, before it is split. So 1400ms gives
  // "1 s", 1500ms gives "2 s", 59500ms becomes 60 s and gives "1 min", and 61600ms becomes 62 s
  // and gives "1 min 2 s". A zero seconds part is left out, and there is no hour unit, so 3600s is
  // "60 min".
  const Case cases[] = {
      {0s, "0 s"},    {45s, "45 s"},       {1400ms, "1 s"}, {1500ms, "2 s"},        {59500ms, "1 min"},
      {60s, "1 min"}, {90s, "1 min 30 s"}, {120s, "2 min"}, {61600ms, "1 min 2 s"}, {3600s, "60 min"},
      {499ms, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(minutes(c.d), c.text) << c.d.count();
}

// queuedText is empty for zero and uses the singular "reading" only for exactly one.
TEST(SetupHelpersTest, QueuedAndResults) {
  EXPECT_EQ(queuedText(0), "");
  EXPECT_EQ(queuedText(1), "1 reading waiting to send");
  EXPECT_EQ(queuedText(2), "2 readings waiting to send");
  EXPECT_EQ(queuedText(12), "12 readings waiting to send");

  MachineView m;
  EXPECT_EQ(pingResult(m), "");
  m.LastPingOK = true;
  EXPECT_EQ(pingResult(m), "");  // never pinged: the flag means nothing yet
  // pingResult stays empty until LastPingAt is set; only then does LastPingOK pick the word.
  m.LastPingAt = LocalTime(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(pingResult(m), "accepted");
  m.LastPingOK = false;
  EXPECT_EQ(pingResult(m), "failed");

  // meterResult follows the same rule on LastSentAt, and since LastSentOK starts false, a send
  // time alone reads "failed".
  MeterView e;
  EXPECT_EQ(meterResult(e), "");
  e.LastSentAt = LocalTime(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(meterResult(e), "failed");
  e.LastSentOK = true;
  EXPECT_EQ(meterResult(e), "accepted");
}

TEST(SetupHelpersTest, KeyTexts) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, out;
  };
  // An unknown utility passes through unchanged ("steam"), while typeName falls back to "Modbus
  // TCP" for any unlisted kind, the empty one included.
  const Case cases[] = {
      {utility, "air", "Compressed air"},
      {utility, "gas", "Gas"},
      {utility, "water", "Water"},
      {utility, "electricity", "Electricity"},
      {utility, "steam", "steam"},
      {fieldword, "logix", "tag"},
      {fieldword, "opcua", "node id"},
      {fieldword, "s7", "address"},
      {fieldword, "modbus", "address"},
      {typeName, "s7", "Siemens S7"},
      {typeName, "logix", "ControlLogix"},
      {typeName, "opcua", "OPC UA"},
      {typeName, "modbus", "Modbus TCP"},
      {typeName, "", "Modbus TCP"},
      {areatype, "coil", "bool"},
      {areatype, "discrete", "bool"},
      {areatype, "holding", "uint16"},
      {arealabel, "holding", "Holding register"},
      {arealabel, "input", "Input register"},
      {arealabel, "coil", "Coil"},
      {arealabel, "discrete", "Discrete input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;

  EXPECT_TRUE(named("opcua") && named("logix") && named("s7"));
  EXPECT_FALSE(named("modbus"));
  EXPECT_TRUE(array("DINT[10]"));
  EXPECT_FALSE(array("DINT"));
  // fill starts a point name from its type: an array type gets "[0]" for the first element, and
  // any other type gets a trailing "." for a member.
  EXPECT_EQ(fill("Counts", "DINT[10]"), "Counts[0]");
  EXPECT_EQ(fill("Motor", "MOTOR_UDT"), "Motor.");
  EXPECT_TRUE(bitarea("coil") && bitarea("discrete"));
  EXPECT_FALSE(bitarea("holding"));
  EXPECT_EQ(meterevery(), (std::vector<int>{5, 10, 15, 30, 60}));
  EXPECT_EQ(inc(0), 1);
  EXPECT_EQ(maxs7(), 20);
  EXPECT_EQ(
      updatehow(),
      "To update, download the new tallywick-agent.exe and run tallywick-agent.exe install in a terminal "
      "opened as administrator, as the first time. It replaces this version and restarts the service.");
}

TEST(SetupHelpersTest, OptionTables) {
  EXPECT_EQ(areas(), (std::vector<option>{{"holding", "Holding register (4xxxx)"},
                                          {"input", "Input register (3xxxx)"},
                                          {"coil", "Coil (0xxxx)"},
                                          {"discrete", "Discrete input (1xxxx)"}}));
  EXPECT_EQ(registers(), (std::vector<option>{{"holding", "Holding register (4xxxx)"},
                                              {"input", "Input register (3xxxx)"}}));
  // types and s7types are checked by index, so the order of their entries is part of what the page
  // shows.
  ASSERT_EQ(types().size(), 9u);
  EXPECT_EQ(types()[4], (option{"float32", "32-bit decimal (float)"}));
  EXPECT_EQ(types()[8], (option{"bool", "On/off"}));
  EXPECT_EQ(counters(), (std::vector<option>{{"uint16", "16-bit whole number"},
                                             {"uint32", "32-bit whole number"},
                                             {"uint64", "64-bit whole number"}}));
  EXPECT_EQ(tests()[1], (option{"off", "is off (0)"}));
  EXPECT_EQ(statuses()[4], (option{"wait", "Waiting"}));
  EXPECT_EQ(kinds()[2], (option{"logix", "ControlLogix"}));
  EXPECT_EQ(securities()[0], (option{"encrypt", "Encrypted (recommended)"}));
  ASSERT_EQ(s7types().size(), 13u);
  EXPECT_EQ(s7types()[12], (option{"LREAL", "LReal"}));
}

TEST(SetupHelpersTest, SelectAndPointHeads) {
  Html h;
  // The placeholder with an empty value comes first, and only the option equal to the current
  // value is marked selected, exactly once.
  drawSelect(h, sel("rule0.status", "Status", statuses(), "idle", "Pick one"));
  const std::string& s = h.str();
  EXPECT_EQ(s.find("<select name=\"rule0.status\" aria-label=\"Status\"><option value=\"\">Pick one</option>"
                   "<option value=\"run\">Run</option><option value=\"idle\" selected>Idle</option>"),
            0u);
  EXPECT_EQ(s.find("selected"), s.rfind("selected"));

  // A current value outside the options selects nothing, and empty placeholder text leaves out the
  // blank option altogether.
  Html none;
  drawSelect(none, sel("k", "Kind", kinds(), "other", ""));
  EXPECT_EQ(none.str().find("selected"), std::string::npos);
  EXPECT_EQ(none.str().find("value=\"\""), std::string::npos);

  struct Case {
    std::string kind, heads;
  };
  // Only modbus points need a register area and a data type, so only modbus gets three column
  // heads.
  const Case cases[] = {
      {"opcua", "<th>Node id</th>"},
      {"logix", "<th>Tag</th>"},
      {"s7", "<th>Address</th>"},
      {"modbus", "<th>Register type</th><th>Address</th><th>Data type</th>"},
  };
  for (const auto& c : cases) {
    Html heads;
    drawPointHeads(heads, c.kind);
    EXPECT_EQ(heads.str(), c.heads);
  }
}

}  // namespace
}  // namespace tallywick
