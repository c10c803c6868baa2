/*
 * Checks decode, which turns the registers of one Modbus point into a double for each ModbusType.
 * For multi-register types, lowFirst puts the least significant register first. The table traces
 * both word orders at each width, sign extension of the signed types, exact float widening and the
 * loss of precision above 2^53. The other tests cover NaN and infinity passing through, and an
 * empty register list reading as 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "protocols/modbus/decode.h"

namespace tallywick {
namespace {

// One table row: the registers in the order they were read, and the double that decode must return
// for them.
struct DecodeCase {
  const char* name;
  ModbusType type;
  std::vector<uint16_t> regs;
  bool lowFirst;
  double want;
};

// Worked numbers: uint32 {0x0001, 0x0002} high first is 1*65536+2 = 65538, and low first it is
// 2*65536+1 = 131073. uint64 {1, 2, 3, 4} high first is 2^48+2*2^32+3*2^16+4 = 281483566841860.
// uint64 with 0x0020 on top and 1 at the bottom is 2^53+1, which a double can't hold, so 2^53 is
// expected. The float32 row expects the float widened as it is, not the double nearest pi.
TEST(ModbusDecode, AllTypesAndWordOrders) {
  const DecodeCase cases[] = {
      {"bool off", ModbusType::kBool, {0x0000}, false, 0},
      {"bool any bit set", ModbusType::kBool, {0x0100}, false, 1},
      {"uint16 top", ModbusType::kUint16, {0xFFFF}, false, 65535},
      {"int16 minus one", ModbusType::kInt16, {0xFFFF}, false, -1},
      {"int16 lowest", ModbusType::kInt16, {0x8000}, false, -32768},
      {"int16 positive", ModbusType::kInt16, {0x7FFF}, false, 32767},
      {"uint32 high first", ModbusType::kUint32, {0x0001, 0x0002}, false, 65538},
      {"uint32 low first", ModbusType::kUint32, {0x0001, 0x0002}, true, 131073},
      {"uint32 top", ModbusType::kUint32, {0xFFFF, 0xFFFF}, false, 4294967295.0},
      {"int32 minus two", ModbusType::kInt32, {0xFFFF, 0xFFFE}, false, -2},
      {"int32 minus two low first", ModbusType::kInt32, {0xFFFE, 0xFFFF}, true, -2},
      {"int32 positive", ModbusType::kInt32, {0x0001, 0x0000}, false, 65536},
      {"float32 one", ModbusType::kFloat32, {0x3F80, 0x0000}, false, 1},
      {"float32 one low first", ModbusType::kFloat32, {0x0000, 0x3F80}, true, 1},
      {"float32 widened exactly",
       ModbusType::kFloat32,
       {0xC049, 0x0FDB},
       false,
       static_cast<double>(-3.14159274101257324f)},
      {"uint64 high first", ModbusType::kUint64, {0x0001, 0x0002, 0x0003, 0x0004}, false, 281483566841860.0},
      {"uint64 low first", ModbusType::kUint64, {0x0001, 0x0002, 0x0003, 0x0004}, true, 1125912791875585.0},
      {"uint64 beyond 2^53 rounds",
       ModbusType::kUint64,
       {0x0020, 0x0000, 0x0000, 0x0001},
       false,
       9007199254740992.0},
      {"int64 minus one", ModbusType::kInt64, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, false, -1},
      {"int64 minus 65536 low first", ModbusType::kInt64, {0x0000, 0xFFFF, 0xFFFF, 0xFFFF}, true, -65536},
      {"float64 one", ModbusType::kFloat64, {0x3FF0, 0, 0, 0}, false, 1},
      {"float64 one low first", ModbusType::kFloat64, {0, 0, 0, 0x3FF0}, true, 1},
      {"float64 pi", ModbusType::kFloat64, {0x4009, 0x21FB, 0x5444, 0x2D18}, false, 3.141592653589793},
      {"float64 minus two low first", ModbusType::kFloat64, {0, 0, 0, 0xC000}, true, -2},
      // One-register types ignore the word order.
      {"uint16 low first", ModbusType::kUint16, {0x1234}, true, 0x1234},
  };
  // EXPECT_EQ compares the doubles exactly, which every row's value allows. The name labels a
  // failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.type, c.regs, c.lowFirst), c.want) << c.name;
  }
}

TEST(ModbusDecode, Float32SpecialValues) {
  // NaN never equals itself, so isnan is checked instead of equality.
  EXPECT_TRUE(std::isnan(decode(ModbusType::kFloat32, std::vector<uint16_t>{0x7FC0, 0x0000}, false)));
  EXPECT_EQ(decode(ModbusType::kFloat32, std::vector<uint16_t>{0xFF80, 0x0000}, false), -INFINITY);
}

// Whatever the type or word order, no registers at all decode to 0 rather than failing.
TEST(ModbusDecode, MissingRegistersReadAsZero) {
  EXPECT_EQ(decode(ModbusType::kBool, {}, false), 0);
  EXPECT_EQ(decode(ModbusType::kInt16, {}, false), 0);
  EXPECT_EQ(decode(ModbusType::kUint32, {}, true), 0);
}

}  // namespace
}  // namespace tallywick
