// ModbusClient against an independent Modbus TCP server (pymodbus). The
// peer's fixed data is described in tests/support/modbus_peer.py.
#include "support/modbus_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "protocols/modbus/client.h"
#include "protocols/modbus/decode.h"

namespace tallywick {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::PymodbusPeer;

// Each test gets its own peer started from the script and its own client, because SetUp runs
// before every test; a "drop" or "delay" command sent in one test therefore can't reach the next.
class ModbusPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ =
        std::make_unique<PymodbusPeer>(std::string(TALLYWICK_SOURCE_DIR) + "/tests/support/modbus_peer.py");
    // An empty start error means the peer came up; the ASSERT ends the test here, before a client
    // is built against an address with nothing behind it.
    ASSERT_EQ(peer_->startError(), "");
    client_ = std::make_unique<ModbusClient>(peer_->address(), 1, seconds(10));
  }

  std::unique_ptr<PymodbusPeer> peer_;
  std::unique_ptr<ModbusClient> client_;
  Context ctx_ = Context::Background();
};

TEST_F(ModbusPeer, ReadsAllFourAreas) {
  // The same fixed data is read from all four areas, registers through ReadRegisters and bits
  // through ReadBits, each checked value by value in address order.
  auto holding = client_->ReadRegisters(ctx_, ModbusArea::kHolding, 0, 8);
  ASSERT_TRUE(holding.ok()) << holding.error().text();
  EXPECT_EQ(*holding, (std::vector<uint16_t>{1, 2, 0x3F80, 0, 0xFFFF, 0x0100, 0x1234, 0xABCD}));

  auto input = client_->ReadRegisters(ctx_, ModbusArea::kInput, 11, 3);
  ASSERT_TRUE(input.ok()) << input.error().text();
  EXPECT_EQ(*input, (std::vector<uint16_t>{200, 300, 400}));

  auto coils = client_->ReadBits(ctx_, ModbusArea::kCoil, 0, 12);
  ASSERT_TRUE(coils.ok()) << coils.error().text();
  EXPECT_EQ(*coils, (std::vector<bool>{1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1}));

  auto discrete = client_->ReadBits(ctx_, ModbusArea::kDiscrete, 5, 3);
  ASSERT_TRUE(discrete.ok()) << discrete.error().text();
  EXPECT_EQ(*discrete, (std::vector<bool>{0, 1, 1}));

  // The registers decode as a device's values would.
  const auto& r = *holding;
  // Registers 0 and 1 hold 1 and 2, so the first word as high gives 1·65536+2 = 65538; with the
  // third argument true the word order is reversed, giving 2·65536+1 = 131073.
  EXPECT_EQ(decode(ModbusType::kUint32, std::span(r).subspan(0, 2), false), 65538);
  EXPECT_EQ(decode(ModbusType::kUint32, std::span(r).subspan(0, 2), true), 131073);
  // 0x3F80 followed by 0 is the IEEE 754 single 0x3F800000, which is 1.0.
  EXPECT_EQ(decode(ModbusType::kFloat32, std::span(r).subspan(2, 2), false), 1);
  // 0xFFFF read as a signed 16-bit value is -1; 0x0100 on the next line is nonzero, so as a bool
  // it gives 1.
  EXPECT_EQ(decode(ModbusType::kInt16, std::span(r).subspan(4, 1), false), -1);
  EXPECT_EQ(decode(ModbusType::kBool, std::span(r).subspan(5, 1), false), 1);
}

// Each case asks for addresses outside what the peer maps, whether wholly or partly; the whole
// request must fail with exception code 2, and a holding read right after must still succeed on
// the same link.
TEST_F(ModbusPeer, UnmappedAddressesGiveExceptionTwoAndKeepTheLink) {
  struct {
    const char* name;
    bool bits;
    ModbusArea area;
    int address, count;
  } cases[] = {
      {"holding beyond the block", false, ModbusArea::kHolding, 100, 1},
      {"holding partly mapped", false, ModbusArea::kHolding, 6, 4},
      {"input before the block", false, ModbusArea::kInput, 0, 2},
      {"coils beyond the block", true, ModbusArea::kCoil, 12, 1},
      {"discrete before the block", true, ModbusArea::kDiscrete, 0, 5},
  };
  for (const auto& c : cases) {
    // Only the error of the failed result is kept; the bits flag picks which read call the area
    // needs.
    Error err = c.bits ? client_->ReadBits(ctx_, c.area, c.address, c.count).error()
                       : client_->ReadRegisters(ctx_, c.area, c.address, c.count).error();
    const ModbusError* d = err.As<ModbusError>();
    ASSERT_NE(d, nullptr) << c.name << ": " << err.text();
    EXPECT_EQ(d->Code, 2) << c.name;
    // The reported function code must be the read function that belongs to the case's area.
    EXPECT_EQ(d->Function, ReadFunction(c.area)) << c.name;
    EXPECT_EQ(err.text(), "that address doesn't exist on the device (Modbus exception 2)") << c.name;
    auto ok = client_->ReadRegisters(ctx_, ModbusArea::kHolding, 0, 1);
    EXPECT_TRUE(ok.ok()) << c.name << ": " << ok.error().text();
  }
}

TEST_F(ModbusPeer, DroppedConnectionIsDialledAgain) {
  ASSERT_TRUE(client_->ReadRegisters(ctx_, ModbusArea::kHolding, 0, 1).ok());
  // The peer closes the client's connection; the next read must dial again by itself and still
  // return register 1's value, 2.
  ASSERT_TRUE(peer_->Command("drop"));
  auto regs = client_->ReadRegisters(ctx_, ModbusArea::kHolding, 1, 1);
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ((*regs)[0], 2);
}

TEST_F(ModbusPeer, LateAnswerTimesOutAndTheNextReadWorks) {
  // The peer holds its answers for 3000 ms while the read allows only 300 ms, so the read must end
  // with an I/O timeout.
  ASSERT_TRUE(peer_->Command("delay 3000"));
  auto late = client_->ReadRegisters(Context::Background().WithTimeout(milliseconds(300)),
                                     ModbusArea::kHolding, 0, 2);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrIOTimeout())) << late.error().text();
  // With the delay removed, the same client must answer the next read correctly after its
  // timed-out request.
  ASSERT_TRUE(peer_->Command("delay 0"));
  auto next = client_->ReadRegisters(ctx_, ModbusArea::kHolding, 0, 2);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(*next, (std::vector<uint16_t>{1, 2}));
}

}  // namespace
}  // namespace tallywick
