// What the home page says each machine and meter reads from.
#include "setup_page/html/reads_from.h"

#include <gtest/gtest.h>

#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;

// Each mapping's entry pairs the connection name with a count of filled fields; for m1 the two
// rules count as one, and Cycles, Bad, Part and the two metrics add five more, giving 6.
TEST(ReadsFrom, CountsTheFilledFieldsAndNamesTheConnection) {
  Sources s;
  Connection c;
  c.ID = "c00000001";
  c.Name = "Line PLC";
  s.Connections.push_back(c);

  Mapping full;
  full.Connection = c.ID;
  full.Rules.push_back({Modbus("holding", 0, "uint16"), "on", 0, "run"});
  full.Rules.push_back({Modbus("holding", 1, "uint16"), "on", 0, "down"});  // rules count once
  full.Cycles = Modbus("holding", 2, "uint32");
  full.Bad = Modbus("holding", 4, "uint32");
  full.Part = Modbus("holding", 6, "uint16");
  full.Metrics.push_back({"temp", Modbus("input", 0, "int16"), 1, 0});
  full.Metrics.push_back({"speed", Modbus("input", 1, "int16"), 1, 0});
  Mapping otherwise_only;
  otherwise_only.Connection = c.ID;
  // A mapping with only Otherwise set still counts one filled field.
  otherwise_only.Otherwise = "run";
  // Its connection id matches no entry in s.Connections, so its expected name is empty while its
  // one field still counts.
  Mapping orphan;  // its connection was deleted
  orphan.Connection = "c0000dead";
  orphan.Cycles = Modbus("holding", 2, "uint32");
  Mapping empty;
  empty.Connection = c.ID;
  s.Mappings = {{"m1", full}, {"m2", otherwise_only}, {"m3", orphan}, {"m4", empty}};

  MeterMapping meter;
  meter.Connection = c.ID;
  MeterMapping gone;
  gone.Connection = "c0000dead";
  s.Meters = {{"e1", meter}, {"e2", gone}};

  // One entry per mapping, keyed by mapping id, including the orphan and the mapping with no
  // fields.
  const auto reads = machineReads(s);
  ASSERT_EQ(reads.size(), 4u);
  struct Case {
    const char* id;
    std::string connection;
    int fields;
  } cases[] = {{"m1", "Line PLC", 6}, {"m2", "Line PLC", 1}, {"m3", "", 1}, {"m4", "Line PLC", 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(reads.at(k.id).Connection, k.connection) << k.id;
    EXPECT_EQ(reads.at(k.id).Fields, k.fields) << k.id;
  }
  // Unlike machineReads, meterReads leaves out the meter whose connection id is unknown instead of
  // keeping it with an empty name.
  EXPECT_EQ(meterReads(s), (std::map<std::string, std::string>{{"e1", "Line PLC"}}));
}

}  // namespace
}  // namespace tallywick
