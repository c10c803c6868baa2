// S7 values from their bytes, and the texts of refused items and failed
// requests.
#include "devices/s7_read.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tallywick {
namespace {

using Bytes = std::vector<uint8_t>;

// EXPECT is used rather than ASSERT, so a bad address is reported and the case goes on with a
// default s7Addr.
s7Addr Addr(const char* text) {
  auto a = parseS7(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : s7Addr{};
}

// A bit address reads bit 0 of the returned byte, so 0xFE is false even though the address names
// bit 3. CHAR is never a number: printable Latin-1 becomes UTF-8 text, and control bytes such as
// 0x1F and 0x7F leave the text empty. 0xFFFE7960 is two's complement for -100000. REAL and LREAL
// reject both NaN and infinity (0x7F800000) as "not a number".
TEST(S7Value, DecodesEveryType) {
  struct Case {
    const char* addr;
    Bytes bytes;
    bool ok;
    double v;
    const char* text;
    const char* err;
  } cases[] = {
      {"DB1.DBX0.3", {0x01}, true, 1, "true", ""},
      {"DB1.DBX0.3", {0xFE}, true, 0, "false", ""},
      {"DB1.DBB0", {0xF0}, true, 240, "", ""},
      {"DB1.USINT0", {0xFF}, true, 255, "", ""},
      {"DB1.SINT0", {0xF0}, true, -16, "", ""},
      {"DB1.CHAR0", {'A'}, false, 0, "A", "text, not a number"},
      {"DB1.CHAR0", {0xE9}, false, 0, "\xC3\xA9", "text, not a number"},  // Latin-1 e acute
      {"DB1.CHAR0", {0x1F}, false, 0, "", "text, not a number"},
      {"DB1.CHAR0", {0x7F}, false, 0, "", "text, not a number"},
      {"DB1.DBW0", {0xFF, 0xFE}, true, -2, "", ""},
      {"DB1.UINT0", {0xFF, 0xFE}, true, 65534, "", ""},
      {"DB1.WORD0", {0x12, 0x34}, true, 0x1234, "", ""},
      {"DB1.DBD0", {0xFF, 0xFE, 0x79, 0x60}, true, -100000, "", ""},
      {"DB1.UDINT0", {0xDE, 0xAD, 0xBE, 0xEF}, true, 3735928559.0, "", ""},
      {"DB1.DWORD0", {0x80, 0, 0, 0}, true, 2147483648.0, "", ""},
      {"DB1.REAL0", {0x3F, 0xC0, 0, 0}, true, 1.5, "", ""},
      {"DB1.LREAL0", {0xC0, 0x02, 0, 0, 0, 0, 0, 0}, true, -2.25, "", ""},
      {"DB1.REAL0", {0x7F, 0xC0, 0, 0}, false, 0, "", "not a number"},
      {"DB1.REAL0", {0x7F, 0x80, 0, 0}, false, 0, "", "not a number"},
      {"DB1.LREAL0", {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, false, 0, "", "not a number"},
  };
  for (const auto& c : cases) {
    s7Addr a = Addr(c.addr);
    Value v = s7Value(a, c.bytes);
    EXPECT_EQ(v.OK, c.ok) << c.addr;
    EXPECT_EQ(v.V, c.v) << c.addr;
    EXPECT_EQ(v.Text, c.text) << c.addr;
    EXPECT_EQ(v.Err, c.err) << c.addr;
    // Every decodable address reports its type's name, even when the value itself fails.
    EXPECT_EQ(v.Type, a.Type.Name) << c.addr;
  }
}

TEST(S7Value, ShortBytesAndUnknownTypesGiveNoNumber) {
  // A DINT needs 4 bytes. With only 2, the value fails, and the error names both the byte count
  // and the type.
  Value shortWord = s7Value(Addr("DB1.DBD0"), Bytes{1, 2});
  EXPECT_FALSE(shortWord.OK);
  EXPECT_EQ(shortWord.Err, "the PLC sent 2 bytes for a DINT");

  s7Addr str = Addr("DB1.STRING0");
  Value v = s7Value(str, Bytes{4, 2});
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Err, "can't read a value of type STRING");
  // Unlike the decodable types, an unsupported type leaves Type empty.
  EXPECT_EQ(v.Type, "");
}

TEST(S7Text, KeepsPrintableLatin1) {
  // Control bytes (0x00, newline, 0x7F) are dropped, the space is kept, and bytes above 0x7F
  // become two-byte UTF-8 sequences.
  EXPECT_EQ(s7Text(Bytes{'H', 'i', 0x00, '\n', 0x7F, ' ', 0xFC, 0xB0}), "Hi \xC3\xBC\xC2\xB0");
  EXPECT_EQ(s7Text(Bytes{}), "");
}

// Codes 0x05 and 0x0A get advice text. Any other code is wrapped as a refusal that uses
// ItemCodeText's wording.
TEST(S7Refused, ExplainsTheReturnCodes) {
  struct Case {
    uint8_t code;
    const char* want;
  } cases[] = {
      {0x05, "past the end of the data block or area; or the data block has Optimized block access turned on"},
      {0x0A, "no such data block; or it has Optimized block access turned on"},
      {0x03, "the PLC refused it (access to the object not allowed)"},
      {0x42, "the PLC refused it (item refused with return code 0x42)"},
  };
  for (const auto& c : cases) {
    s7::ItemResult r{c.code, {}, s7::ItemCodeText(c.code)};
    EXPECT_EQ(s7Refused(r), c.want) << int{c.code};
  }
}

TEST(S7ReadError, PutGetOrTheCause) {
  const std::string putGet =
      "the PLC refused to be read: on an S7-1200 or S7-1500, tick Permit access with PUT/GET communication in "
      "TIA Portal and download the hardware configuration";
  // Class 0x81 with code 0x04, and also pairs without a name such as 0xD6/0x01, give the
  // permission advice. Other failures get a prefix and keep the original RequestError as their
  // cause.
  EXPECT_EQ(s7ReadError(s7::NewRequestError(0x81, 0x04)).text(), putGet);
  EXPECT_EQ(s7ReadError(s7::NewRequestError(0xD6, 0x01)).text(), putGet);  // a code with no name
  Error denied = s7::NewRequestError(0x87, 0x04);
  Error e = s7ReadError(denied);
  EXPECT_EQ(e.text(), "can't read the PLC: " + denied.text());
  EXPECT_TRUE(e.cause().As<s7::RequestError>());
  EXPECT_EQ(s7ReadError(Error::New("s7: the answer ends inside item 2")).text(),
            "can't read the PLC: s7: the answer ends inside item 2");
}

}  // namespace
}  // namespace tallywick
