/*
 * Checks the Modbus TCP framing: the 12-byte read request, the mapping from area to function code,
 * the exception error texts, and ReadAnswer. ReadAnswer reads one answer through a read callback
 * supplied by the caller and checks its header against the transaction and function that were
 * asked for. ReadFrom and Frame build the byte streams it reads. RegistersFromData and
 * BitsFromData then turn an answer's data into values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/format.h"
#include "protocols/modbus/frame.h"

namespace tallywick {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModbusFrame, ReadRequestIsTwelveBigEndianBytes) {
  // The arguments are transaction 0x1234, unit 17, function 3, address 0x0102 and count 125, as
  // the expected bytes show. The length of 6 counts the unit, function, two address and two count
  // bytes.
  auto f = BuildReadRequest(0x1234, 17, 3, 0x0102, 125);
  Bytes want = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 17, 3, 0x01, 0x02, 0x00, 125};
  EXPECT_EQ(Bytes(f.begin(), f.end()), want);
}

TEST(ModbusFrame, AreasAndFunctions) {
  struct {
    ModbusArea area;
    const char* text;
    uint8_t function;
  } cases[] = {{ModbusArea::kCoil, "coil", 1},
               {ModbusArea::kDiscrete, "discrete", 2},
               {ModbusArea::kHolding, "holding", 3},
               {ModbusArea::kInput, "input", 4}};
  for (const auto& c : cases) {
    EXPECT_STREQ(AreaText(c.area), c.text);
    EXPECT_EQ(ReadFunction(c.area), c.function) << c.text;
  }
}

TEST(ModbusFrame, ExceptionTexts) {
  struct {
    uint8_t code;
    const char* text;
  } cases[] = {
      {1, "the device doesn't support this kind of read (Modbus exception 1)"},
      {2, "that address doesn't exist on the device (Modbus exception 2)"},
      {3, "the device refused the request (Modbus exception 3)"},
      {4, "the device failed while reading (Modbus exception 4)"},
      {5, "the device refused the request (Modbus exception 5)"},
      {6, "the device is busy (Modbus exception 6)"},
      {10, "the gateway has no path to that unit (Modbus exception 10)"},
      {11, "the device behind the gateway didn't answer (Modbus exception 11)"},
      {255, "the device refused the request (Modbus exception 255)"},
  };
  for (const auto& c : cases) {
    // Codes 3, 5 and 255 share the refused wording, so a code without its own text, as 255 shows,
    // falls back on it. The function and the code both stay readable from the error.
    Error e = NewModbusError(3, c.code);
    EXPECT_EQ(e.text(), c.text);
    const ModbusError* d = e.As<ModbusError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Function, 3);
    EXPECT_EQ(d->Code, c.code);
  }
  // Still found when a caller wraps it.
  Error wrapped = Errorf("reading %s: %w", "press 1", NewModbusError(4, 2));
  // As looks through the %w wrapping that Errorf makes and finds the ModbusError inside.
  ASSERT_NE(wrapped.As<ModbusError>(), nullptr);
  EXPECT_EQ(wrapped.As<ModbusError>()->Code, 2);
}

// Feeds ReadAnswer from a byte string; running out is an I/O error.
AnswerOutcome ReadFrom(const Bytes& stream, uint16_t txID, uint8_t function) {
  // A single static error, so every read that runs out returns the same text, which the cases
  // compare.
  static const Error exhausted = Error::New("end of stream");
  size_t pos = 0;
  return ReadAnswer(
      [&](std::span<uint8_t> buf) -> Error {
        // pos never passes stream.size(), so the subtraction can't wrap. A short remainder fails
        // the whole read rather than filling part of buf.
        if (stream.size() - pos < buf.size()) return exhausted;
        std::memcpy(buf.data(), stream.data() + pos, buf.size());
        pos += buf.size();
        return {};
      },
      txID, function);
}

// Writes the MBAP header fields exactly as given, so a test can set a length or protocol id that
// disagrees with the body. The length counts the unit byte plus the body, as the normal answer's 7
// = 1 + 6 shows.
Bytes Frame(uint16_t tx, uint16_t protocol, uint16_t length, uint8_t unit, Bytes body) {
  Bytes f(7 + body.size());
  f[0] = static_cast<uint8_t>(tx >> 8);
  f[1] = static_cast<uint8_t>(tx);
  f[2] = static_cast<uint8_t>(protocol >> 8);
  f[3] = static_cast<uint8_t>(protocol);
  f[4] = static_cast<uint8_t>(length >> 8);
  f[5] = static_cast<uint8_t>(length);
  f[6] = unit;
  std::copy(body.begin(), body.end(), f.begin() + 7);
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each stream is read as the answer to transaction 7, function 3. Answers with another transaction
// id are skipped and reading goes on, so "stale then nothing" ends with the end of the stream. In
// every row, keep is true for data and for Modbus exceptions, and false for mismatches, header
// errors and a stream that runs out.
TEST(ModbusFrame, ReadAnswerCases) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string wantErr;  // empty: success
    Bytes wantData;
    bool wantKeep;
  };
  const std::string mismatch = "modbus: the answer doesn't match the request";
  const std::string notTcp = "modbus: the answer is not Modbus TCP";
  // A byte count of 1 or 4 followed by two data bytes is a mismatch, as are a lone function byte
  // and an exception with no code. An exception with an extra byte still reads as the exception.
  // Length 254 is the largest accepted: the unit, function and count bytes plus 251 data bytes.
  const Case cases[] = {
      {"normal answer",
       Frame(7, 0, 7, 1, {3, 4, 0x12, 0x34, 0xAB, 0xCD}),
       "",
       {0x12, 0x34, 0xAB, 0xCD},
       true},
      {"other unit id accepted", Frame(7, 0, 5, 99, {3, 2, 0, 5}), "", {0, 5}, true},
      {"stale answer skipped",
       Cat({Frame(6, 0, 5, 1, {3, 2, 0, 1}), Frame(7, 0, 5, 1, {3, 2, 0, 2})}),
       "",
       {0, 2},
       true},
      {"stale exception and garbage function skipped",
       Cat({Frame(5, 0, 3, 1, {0x83, 2}), Frame(6, 0, 3, 1, {0x42, 0}), Frame(7, 0, 5, 1, {3, 2, 0, 3})}),
       "",
       {0, 3},
       true},
      {"exception answer",
       Frame(7, 0, 3, 1, {0x83, 2}),
       "that address doesn't exist on the device (Modbus exception 2)",
       {},
       true},
      {"exception with extra bytes",
       Frame(7, 0, 4, 1, {0x83, 6, 0}),
       "the device is busy (Modbus exception 6)",
       {},
       true},
      {"exception without code", Frame(7, 0, 2, 1, {0x83}), mismatch, {}, false},
      {"wrong function", Frame(7, 0, 5, 1, {4, 2, 0, 1}), mismatch, {}, false},
      {"exception of another function", Frame(7, 0, 3, 1, {0x84, 2}), mismatch, {}, false},
      {"byte count too small", Frame(7, 0, 5, 1, {3, 1, 0, 1}), mismatch, {}, false},
      {"byte count too large", Frame(7, 0, 5, 1, {3, 4, 0, 1}), mismatch, {}, false},
      {"function only", Frame(7, 0, 2, 1, {3}), mismatch, {}, false},
      {"empty data", Frame(7, 0, 3, 1, {3, 0}), "", {}, true},
      {"protocol id not zero", Frame(7, 1, 5, 1, {3, 2, 0, 1}), notTcp, {}, false},
      {"length below two", Frame(7, 0, 1, 1, {}), notTcp, {}, false},
      {"length above 254", Frame(7, 0, 255, 1, Bytes(254, 0)), notTcp, {}, false},
      {"length 254 accepted", Frame(7, 0, 254, 1, Cat({{3, 251}, Bytes(251, 9)})), "", Bytes(251, 9), true},
      {"short header", Bytes{0, 7, 0}, "end of stream", {}, false},
      {"short body", Frame(7, 0, 7, 1, {3, 4, 0}), "end of stream", {}, false},
      {"stale then nothing", Frame(6, 0, 5, 1, {3, 2, 0, 1}), "end of stream", {}, false},
  };
  for (const auto& c : cases) {
    AnswerOutcome out = ReadFrom(c.stream, 7, 3);
    EXPECT_EQ(out.err.text(), c.wantErr) << c.name;
    EXPECT_EQ(out.keep, c.wantKeep) << c.name;
    // Data is compared only when success is expected.
    if (c.wantErr.empty()) {
      EXPECT_EQ(out.data, c.wantData) << c.name;
    }
  }
}

TEST(ModbusFrame, MismatchAndHeaderErrorsAreSentinels) {
  // Both errors match with Is, so a caller can tell these two kinds apart from I/O errors.
  EXPECT_TRUE(ReadFrom(Frame(1, 0, 5, 1, {4, 2, 0, 1}), 1, 3).err.Is(ErrAnswerMismatch()));
  EXPECT_TRUE(ReadFrom(Frame(1, 9, 5, 1, {3, 2, 0, 1}), 1, 3).err.Is(ErrNotModbusTCP()));
}

TEST(ModbusFrame, RegistersFromData) {
  // Registers are big-endian byte pairs: 0x12 and 0x34 make 0x1234.
  auto regs = RegistersFromData(Bytes{0x12, 0x34, 0xFF, 0x01}, 2);
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ(*regs, (std::vector<uint16_t>{0x1234, 0xFF01}));
  // Four bytes hold exactly two registers, so asking for one or for three fails.
  for (int count : {1, 3}) {
    auto bad = RegistersFromData(Bytes{0x12, 0x34, 0xFF, 0x01}, count);
    EXPECT_EQ(bad.error().text(), "modbus: the device sent a different number of registers than asked for")
        << count;
  }
}

TEST(ModbusFrame, BitsFromData) {
  // Bit i is bit i mod 8 of byte i / 8, least significant first.
  auto bits = BitsFromData(Bytes{0b10001101, 0b00000010, 0xFF}, 10);
  ASSERT_TRUE(bits.ok()) << bits.error().text();
  // 0b10001101 gives 1, 0, 1, 1, 0, 0, 0, 1 when read from bit 0 up, and bit 1 of the second byte
  // is the tenth bit. The extra 0xFF byte is not an error.
  EXPECT_EQ(*bits, (std::vector<bool>{1, 0, 1, 1, 0, 0, 0, 1, 0, 1}));
  // Nine bits need two bytes, and one byte isn't enough.
  EXPECT_EQ(BitsFromData(Bytes{0xFF}, 9).error().text(), "modbus: the device sent fewer bits than asked for");
  auto exact = BitsFromData(Bytes{0x01}, 8);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 8u);
}

}  // namespace
}  // namespace tallywick
