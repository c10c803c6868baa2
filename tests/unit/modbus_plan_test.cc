// The Modbus request plan: the fewest requests, each address once.
#include "devices/modbus_plan.h"

#include <gtest/gtest.h>

#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;

// plan merges the points and watches of one area into blocks of adjacent addresses. A uint32 at
// 100 covers 100 and 101, so an int16 at 102 extends the block to 3 registers, while a gap of one
// register starts a new block. A block stops at 125 registers or 2000 bits, so 200 registers
// become 125 + 75.
TEST(ModbusPlan, BatchesContiguousAddressesOnly) {
  auto holding = [](int64_t offset, const char* type) { return Modbus("holding", offset, type); };
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::vector<Watch> watches;
    std::vector<Block> want;
  };
  std::vector<Point> run200, coils2500;
  for (int i = 0; i < 200; i++) run200.push_back(holding(i, "uint16"));
  for (int i = 0; i < 2500; i++) coils2500.push_back(Modbus("coil", i, "bool"));
  const Case cases[] = {
      {"wide and narrow adjacent",
       {holding(100, "uint32"), holding(102, "int16")},
       {},
       {{"holding", 100, 3}}},
      {"gap of one",
       {holding(100, "uint16"), holding(102, "uint16")},
       {},
       {{"holding", 100, 1}, {"holding", 102, 1}}},
      {"register limit", run200, {}, {{"holding", 0, 125}, {"holding", 125, 75}}},
      {"bit limit", coils2500, {}, {{"coil", 0, 2000}, {"coil", 2000, 500}}},
      {"same point twice", {holding(7, "float64"), holding(7, "float64")}, {}, {{"holding", 7, 4}}},
      {"overlapping points", {holding(10, "uint64"), holding(12, "uint32")}, {}, {{"holding", 10, 4}}},
      {"area order",
       {holding(1, "uint16"), Modbus("input", 1, "uint16"), Modbus("discrete", 1, "bool"),
        Modbus("coil", 1, "bool")},
       {},
       {{"coil", 1, 1}, {"discrete", 1, 1}, {"input", 1, 1}, {"holding", 1, 1}}},
      {"watch joins points", {holding(5, "uint16")}, {{"holding", 6, 9, {}}}, {{"holding", 5, 5}}},
      {"unknown area ignored", {Modbus("bogus", 1, "uint16")}, {}, {}},
      {"nothing", {}, {}, {}},
  };
  // Overlapping and repeated points are read once. Blocks come ordered coil, discrete, input,
  // holding, and an unknown area yields no block.
  for (const Case& c : cases) EXPECT_EQ(plan(c.points, c.watches), c.want) << c.name;
}

}  // namespace
}  // namespace tallywick
