// S7 addresses: syntax, canonical text, checks, and request grouping.
#include "devices/s7_address.h"

#include <gtest/gtest.h>

namespace tallywick {
namespace {

TEST(S7Address, CanonicalForms) {
  struct Case {
    const char* text;
    const char* key;
    uint8_t area;
    int db, byte, bit;
    const char* type;
  } cases[] = {
      {"DB10.DBW4", "DB10.DBW4", 0x84, 10, 4, 0, "INT"},
      {"db10.dbw4", "DB10.DBW4", 0x84, 10, 4, 0, "INT"},
      {"DB10.W4", "DB10.DBW4", 0x84, 10, 4, 0, "INT"},
      {"DB10.REAL8", "DB10.REAL8", 0x84, 10, 8, 0, "REAL"},
      {"DB10.DBREAL8", "DB10.REAL8", 0x84, 10, 8, 0, "REAL"},
      {"DB10.DBX0.1", "DB10.DBX0.1", 0x84, 10, 0, 1, "BOOL"},
      {"DB1.DBD0", "DB1.DBD0", 0x84, 1, 0, 0, "DINT"},
      {"DB1.STRING10", "DB1.STRING10", 0x84, 1, 10, 0, "STRING"},
      {"%MW20", "MW20", 0x83, 0, 20, 0, "INT"},
      {"mw20", "MW20", 0x83, 0, 20, 0, "INT"},
      {" M W 20 ", "MW20", 0x83, 0, 20, 0, "INT"},
      {"MX20.0", "M20.0", 0x83, 0, 20, 0, "BOOL"},
      {"M20.0", "M20.0", 0x83, 0, 20, 0, "BOOL"},
      {"E0.0", "I0.0", 0x81, 0, 0, 0, "BOOL"},
      {"I0.3", "I0.3", 0x81, 0, 0, 3, "BOOL"},
      {"A1.0", "Q1.0", 0x82, 0, 1, 0, "BOOL"},
      {"QB3", "QB3", 0x82, 0, 3, 0, "BYTE"},
      {"MREAL8", "MREAL8", 0x83, 0, 8, 0, "REAL"},
      {"ELREAL0", "ILREAL0", 0x81, 0, 0, 0, "LREAL"},
      {"DB65535.DBB65535", "DB65535.DBB65535", 0x84, 65535, 65535, 0, "BYTE"},
      {"DB1.DBX65535.7", "DB1.DBX65535.7", 0x84, 1, 65535, 7, "BOOL"},
  };
  for (const auto& c : cases) {
    auto a = parseS7(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().text();
    // Both the parsed address's String() and s7Key on the raw text must give the same canonical
    // key.
    EXPECT_EQ(a->String(), c.key) << c.text;
    EXPECT_EQ(s7Key(c.text), c.key) << c.text;
    EXPECT_EQ(a->Area, c.area) << c.text;
    EXPECT_EQ(a->DB, c.db) << c.text;
    EXPECT_EQ(a->Byte, c.byte) << c.text;
    EXPECT_EQ(a->Bit, c.bit) << c.text;
    EXPECT_EQ(a->Type.Name, c.type) << c.text;
    // The canonical text reads back as itself.
    EXPECT_EQ(s7Key(c.key), c.key) << c.text;
  }
}

// Range errors name the rule, while DB123456 gets the general message rather than the data block
// range message that DB65536 gets.
TEST(S7Address, Refusals) {
  const char* general =
      " is not an S7 address; write it like DB10.DBW4, DB10.REAL8, DB10.DBX0.1, MW20, M20.0 or I0.3";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"", "give the address"},
      {"  % ", "give the address"},
      {"DB0.DBW0", "\"DB0.DBW0\": data blocks are numbered 1 to 65535"},
      {"DB65536.DBW0", "\"DB65536.DBW0\": data blocks are numbered 1 to 65535"},
      {"DB123456.DBW0", "\"DB123456.DBW0\"" + std::string(general)},
      {"DB1.DBX0.8", "\"DB1.DBX0.8\": bits are numbered 0 to 7"},
      {"M20.9", "\"M20.9\": bits are numbered 0 to 7"},
      {"M20", "\"M20\": a bit needs its number, like M20.0 or DB10.DBX4.1"},
      {"DB1.DBX3", "\"DB1.DBX3\": a bit needs its number, like M20.0 or DB10.DBX4.1"},
      {"MW20.1", "\"MW20.1\"" + std::string(general)},
      {"DB1.BOOL0.0", "\"DB1.BOOL0.0\"" + std::string(general)},
      {"MBOOL0.0", "\"MBOOL0.0\"" + std::string(general)},
      {"DB1.DBQ0", "\"DB1.DBQ0\"" + std::string(general)},
      {"T5", "\"T5\"" + std::string(general)},
      {"DB1.DBW65535", "\"DB1.DBW65535\": the byte offset must be 0 to 65535"},
      {"DB1.LREAL65530", "\"DB1.LREAL65530\": the byte offset must be 0 to 65535"},
      {"MB99999", "\"MB99999\": the byte offset must be 0 to 65535"},
      {"mw\t20", "\"mw\\t20\"" + std::string(general)},
  };
  // The offset checks cover the value's last byte: DBB65535 and DBX65535.7 pass, but a two-byte
  // word at 65535 would need byte 65536 and an LREAL at 65530 would need bytes up to 65537.
  for (const auto& c : cases) {
    auto a = parseS7(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().text(), c.error) << c.text;
    // When parsing fails, s7Key hands back the input text unchanged, so a bad address stays
    // visible as typed.
    EXPECT_EQ(s7Key(c.text), c.text);
  }
}

// Bits use the bit transport with a count of 1 and keep their bit number. Every other type uses
// the byte transport with a count equal to its size in bytes: 2 for a word, 8 for an LREAL, 1 for
// IB, and 2 for STRING0 as this case shows.
TEST(S7Address, ReadItems) {
  struct Case {
    const char* text;
    uint8_t transport;
    uint16_t count;
    uint8_t bit;
  } cases[] = {{"DB10.DBX4.1", s7::kTransportBit, 1, 1},
               {"MW20", s7::kTransportByte, 2, 0},
               {"DB1.STRING0", s7::kTransportByte, 2, 0},
               {"DB1.LREAL0", s7::kTransportByte, 8, 0},
               {"IB0", s7::kTransportByte, 1, 0}};
  for (const auto& c : cases) {
    auto a = parseS7(c.text);
    ASSERT_TRUE(a.ok());
    s7::ReadItem it = a->item();
    EXPECT_EQ(it.transport, c.transport) << c.text;
    EXPECT_EQ(it.count, c.count) << c.text;
    EXPECT_EQ(it.bit, c.bit) << c.text;
    // The item's area and start byte are copied straight from the parsed address.
    EXPECT_EQ(it.area, a->Area);
    EXPECT_EQ(it.start, a->Byte);
  }
}

TEST(S7Address, ConnectionChecks) {
  Connection good;
  good.Type = "s7";
  good.Host = "10.0.0.5";
  good.Port = 102;
  good.Rack = 0;
  good.Slot = 1;
  good.PollMS = 1000;
  // checkS7Connection returns an error that tests false when every field is acceptable.
  EXPECT_FALSE(checkS7Connection(good));
  struct Case {
    void (*change)(Connection&);
    const char* error;
  } cases[] = {
      {[](Connection& c) { c.Host = "plc one"; }, "\"plc one\" is not an IP address or host name"},
      {[](Connection& c) { c.Port = 0; }, "the port must be between 1 and 65535 (S7 uses 102)"},
      {[](Connection& c) { c.Port = 65536; }, "the port must be between 1 and 65535 (S7 uses 102)"},
      {[](Connection& c) { c.Rack = 8; }, "the rack must be between 0 and 7 (almost always 0)"},
      {[](Connection& c) { c.Rack = -1; }, "the rack must be between 0 and 7 (almost always 0)"},
      {[](Connection& c) { c.Slot = 32; },
       "the slot must be between 0 and 31 (S7-1200 and S7-1500 use 1, S7-300 uses 2)"},
      {[](Connection& c) { c.PollMS = 99; }, "read every 100 ms to 60 s"},
      {[](Connection& c) { c.PollMS = 60001; }, "read every 100 ms to 60 s"},
      {[](Connection& c) {
         c.Host = "";
         c.Port = 0;
       },
       "\"\" is not an IP address or host name"},
  };
  // Each case starts from the good connection and breaks one field. The last case breaks both host
  // and port, and only the host message is expected.
  for (const auto& c : cases) {
    Connection conn = good;
    c.change(conn);
    EXPECT_EQ(checkS7Connection(conn).text(), c.error);
  }
  // Every field sits at its inclusive upper bound and still passes, and a dotted, hyphenated host
  // name is accepted.
  Connection edges = good;
  edges.Host = "plc-1.local";
  edges.Rack = 7;
  edges.Slot = 31;
  edges.PollMS = 60000;
  EXPECT_FALSE(checkS7Connection(edges));
}

// An S7 point is addressed by Node alone. Setting any Modbus field (Area, Type, Offset or
// LowFirst) gives the same refusal, while a bad Node gives the parser's own message.
TEST(S7Address, PointChecks) {
  const char* modbus = "S7 values are found by an address like DB10.DBW4, not a Modbus register";
  Point p;
  p.Node = "DB1.DBW0";
  EXPECT_FALSE(checkS7Point(p));
  Point area = p;
  area.Area = "holding";
  Point type = p;
  type.Type = "uint16";
  Point offset = p;
  offset.Offset = 3;
  Point low = p;
  low.LowFirst = true;
  for (const Point& bad : {area, type, offset, low}) EXPECT_EQ(checkS7Point(bad).text(), modbus);
  Point wrong = p;
  wrong.Node = "M20";
  EXPECT_EQ(checkS7Point(wrong).text(), "\"M20\": a bit needs its number, like M20.0 or DB10.DBX4.1");
}

std::vector<s7::ReadItem> Items(const char* text, int n) {
  auto a = parseS7(text);
  // Returns n copies of one address's read item; the text must parse, since the result is
  // dereferenced unchecked.
  return std::vector<s7::ReadItem>(static_cast<size_t>(n), a->item());
}

// `n` byte items of `count` bytes each.
std::vector<s7::ReadItem> Bytes(uint16_t count, int n) {
  // Only db and count are set, so the batching cases depend on byte count alone.
  s7::ReadItem it;
  it.db = 1;
  it.count = count;
  return std::vector<s7::ReadItem>(static_cast<size_t>(n), it);
}

std::vector<size_t> Sizes(const std::vector<std::vector<s7::ReadItem>>& batches) {
  std::vector<size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.size());
  return sizes;
}

// s7Batches splits items into requests that fit the PDU size. The cases also show a cap of 20
// items per batch: 20 DINTs fit at 480 and 21 split even at 960. Empty input gives no batches, and
// an item larger than the PDU gets a batch of its own.
TEST(S7Address, Batches) {
  struct Case {
    const char* name;
    std::vector<s7::ReadItem> items;
    int pdu;
    std::vector<size_t> sizes;
  } cases[] = {
      // 19 + 12 * 18 = 235 fits 240; a 19th item would make 247.
      {"18 DINTs at 240", Items("DB1.DBD0", 18), 240, {18}},
      {"19 DINTs at 240", Items("DB1.DBD0", 19), 240, {18, 1}},
      {"20 DINTs at 480", Items("DB1.DBD0", 20), 480, {20}},
      {"21 DINTs at 480", Items("DB1.DBD0", 21), 480, {20, 1}},
      {"21 DINTs at 960", Items("DB1.DBD0", 21), 960, {20, 1}},
      {"41 bits at 960", Items("M0.0", 41), 960, {20, 20, 1}},
      // By the answer: 21 + 2 * (4 + 100) = 229 fits 240, a third makes 333.
      {"long items by the answer", Bytes(100, 5), 240, {2, 2, 1}},
      // 33 data bytes count as 34: two make 21 + 2 * 38 = 97.
      {"odd lengths round up", Bytes(33, 3), 96, {1, 1, 1}},
      {"odd lengths round up, one more byte", Bytes(33, 3), 97, {2, 1}},
      {"none", {}, 240, {}},
      {"an item larger than the PDU still goes", Items("DB1.LREAL0", 2), 20, {1, 1}},
  };
  for (const auto& c : cases) {
    auto batches = s7Batches(c.items, c.pdu);
    EXPECT_EQ(Sizes(batches), c.sizes) << c.name;
  }
  // Order is kept across batches.
  std::vector<s7::ReadItem> mixed;
  // Words start at 0, 2, up to 48; with the cap of 20, the second batch starts at item 20 (byte
  // 40) and ends at item 24 (byte 48).
  for (int i = 0; i < 25; i++) mixed.push_back(parseS7("DB1.DBW" + std::to_string(2 * i))->item());
  auto batches = s7Batches(mixed, 480);
  ASSERT_EQ(Sizes(batches), (std::vector<size_t>{20, 5}));
  EXPECT_EQ(batches[1][0].start, 40);
  EXPECT_EQ(batches[1][4].start, 48);
}

}  // namespace
}  // namespace tallywick
