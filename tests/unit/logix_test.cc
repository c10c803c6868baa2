// The Logix rules without a controller: the checks of a connection and of a
// tag name, value conversion, strings in structure bytes, and the texts of
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "devices/logix_checks.h"
#include "devices/logix_round.h"
#include "devices/logix_value.h"
#include "platform/tcp_conn.h"
#include "sources/model.h"

namespace tallywick {
namespace {

using K = cip::TagValue::Kind;

// Builds a logix connection that passes every check with the defaults. Each table row changes one
// argument to hit one rule.
Connection Lgx(const std::string& host = "10.0.0.5", int64_t port = 44818, int64_t slot = 0, int64_t poll = 1000) {
  Connection c;
  c.ID = "c00000001";
  c.Name = "Line 1 PLC";
  c.Type = "logix";
  c.Host = host;
  c.Port = port;
  c.Slot = slot;
  c.PollMS = poll;
  return c;
}

TEST(Logix, ChecksTheConnection) {
  struct Case {
    Connection c;
    std::string err;
  } cases[] = {
      {Lgx(), ""},
      {Lgx("plc-1.plant.local"), ""},
      {Lgx("fe80::1"), ""},
      {Lgx("-plc"), "\"-plc\" is not an IP address or host name"},
      {Lgx("plc 1"), "\"plc 1\" is not an IP address or host name"},
      {Lgx("10.0.0.5", 0), "the port must be between 1 and 65535 (EtherNet/IP uses 44818)"},
      {Lgx("10.0.0.5", 65536), "the port must be between 1 and 65535 (EtherNet/IP uses 44818)"},
      {Lgx("10.0.0.5", 44818, 16), ""},
      {Lgx("10.0.0.5", 44818, 17), "the slot must be between 0 and 16 (CompactLogix is 0)"},
      {Lgx("10.0.0.5", 44818, -1), "the slot must be between 0 and 16 (CompactLogix is 0)"},
      {Lgx("10.0.0.5", 44818, 0, 99), "read every 100 ms to 60 s"},
      {Lgx("10.0.0.5", 44818, 0, 60001), "read every 100 ms to 60 s"},
  };
  // Both the Logix check and the connection's own validate run, and both must give the same text.
  // The rows pin the edges: port 1 to 65535, slot 0 to 16 inclusive, and poll 100 to 60000 ms.
  for (const Case& k : cases) {
    EXPECT_EQ(validateLogix(k.c).text(), k.err) << k.c.Host << " " << k.c.Port << " " << k.c.Slot;
    EXPECT_EQ(k.c.validate().text(), k.err);
  }
}

// The rows accept dotted names whose parts start with a letter or underscore, an optional Program:
// scope followed by a member, up to three array indices, and parts of at most 40 bytes. A numeric
// member like A.31 passes, but A.100 does not.
TEST(Logix, ChecksTheTagName) {
  const std::string hint =
      " is not a tag name; use the name as Studio 5000 shows it, like Line1_Running, Line1.Count or "
      "Program:MainProgram.Running";
  struct Case {
    std::string node;
    bool ok;
  } cases[] = {
      {"Line1_Running", true},
      {"Line1.Count", true},
      {"Line1.Stats.Good", true},
      {"Program:MainProgram.Running", true},
      {"PROGRAM:MainProgram.Running", true},
      {"_x", true},
      {"A.7", true},
      {"A.31", true},
      {"A.100", false},
      {"Arr[1,2,3]", true},
      {"Arr[1,2,3,4]", false},
      {"Arr[1234567]", false},
      {"Arr[123456].Member[2]", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"Line1." + std::string(41, 'b'), false},
      {"1Line", false},
      {"Line 1", false},
      {"Program:Main", false},
      {"Line1..Count", false},
      {"Task:T.X", false},
  };
  for (const Case& k : cases) {
    Point p;
    p.Node = k.node;
    EXPECT_EQ(validateTag(p).text(), k.ok ? "" : "\"" + k.node + "\"" + hint) << k.node;
    EXPECT_EQ(p.validate("logix").text(), validateTag(p).text());
  }
  Point empty;
  EXPECT_EQ(validateTag(empty).text(), "give the tag name");
  Point tooLong;
  tooLong.Node = std::string(40, 'a');
  // A 40-byte first part plus five parts of a dot and 40 bytes makes 40 + 5 × 41 = 245 bytes.
  // Every part is within 40 bytes, so only the total length is refused.
  for (int i = 0; i < 5; i++) tooLong.Node += "." + std::string(40, 'b');  // 245 bytes
  EXPECT_EQ(validateTag(tooLong).text(), "\"" + tooLong.Node + "\"" + hint);
  struct Addressed {
    Point p;
  } addressed[] = {{{"holding", 0, {}, false, "X"}}, {{{}, 0, "uint16", false, "X"}}, {{{}, 3, {}, false, "X"}},
                   {{{}, 0, {}, true, "X"}}};
  // Each row sets one address field of Point beside the tag name X, and any one of them alone is
  // refused with the same text.
  for (const Addressed& a : addressed) {
    EXPECT_EQ(validateTag(a.p).text(), "ControlLogix values are found by tag name, not address");
  }
}

// Makes a value of the given kind and width with no payload set. The width picks the reported type
// name, so a signed kind at 8 bits is SINT and at 16 bits is INT.
cip::TagValue Of(K kind, int bits = 32) {
  cip::TagValue v;
  v.kind = kind;
  v.bits = bits;
  return v;
}

// A structure value built from raw bytes, which the conversion tries to read as a string.
cip::TagValue Struct(const std::vector<uint8_t>& raw) {
  cip::TagValue v = Of(K::kStruct);
  v.raw = raw;
  return v;
}

// A length word and characters, padded with zeros to `size` bytes.
std::vector<uint8_t> StringBytes(uint32_t len, const std::string& chars, size_t size) {
  // The buffer is first sized for the length word plus every character, so the copy stays in
  // bounds even when size is smaller. It is then cut to size or padded with zeros.
  std::vector<uint8_t> b(std::max(size, 4 + chars.size()));
  std::memcpy(b.data(), &len, 4);
  for (size_t i = 0; i < chars.size(); i++) b[4 + i] = static_cast<uint8_t>(chars[i]);
  b.resize(size);
  return b;
}

TEST(Logix, ConvertsEveryKindOfValue) {
  auto sgn = [](int64_t i, int bits) {
    cip::TagValue v = Of(K::kInt, bits);
    v.i = i;
    return v;
  };
  auto uns = [](uint64_t u, int bits) {
    cip::TagValue v = Of(K::kUint, bits);
    v.u = u;
    return v;
  };
  auto flt = [](double f, int bits) {
    cip::TagValue v = Of(K::kFloat, bits);
    v.f = f;
    return v;
  };
  cip::TagValue on = Of(K::kBool), off = Of(K::kBool), text = Of(K::kText), list = Of(K::kList);
  on.b = true;
  text.text = "AB-12";
  list.list = {sgn(1, 32), sgn(2, 32)};
  const std::string notNumber = "text, not a number";
  const std::string structure = "a structure: read one of its members, like Tag.Member";
  // Structures of 86 or 88 bytes are read as STRING whatever their length word says, even 0. At 24
  // bytes, only a nonzero length whose characters fit and are printable counts as a string.
  // StringBytes(30, "abc", 24) claims 30 characters where only 20 fit after the 4-byte word, so it
  // stays a structure, as does a length of 83 in 86 bytes.
  struct Case {
    cip::TagValue in;
    Value want;
  } cases[] = {
      {on, {1, true, "", "true", "BOOL"}},
      {off, {0, true, "", "false", "BOOL"}},
      {sgn(-5, 8), {-5, true, "", "", "SINT"}},
      {sgn(-1234, 16), {-1234, true, "", "", "INT"}},
      {sgn(123456, 32), {123456, true, "", "", "DINT"}},
      {sgn(-9000000000, 64), {-9000000000.0, true, "", "", "LINT"}},
      {uns(200, 8), {200, true, "", "", "USINT"}},
      {uns(60000, 16), {60000, true, "", "", "UINT"}},
      {uns(4000000000U, 32), {4000000000.0, true, "", "", "UDINT"}},
      {uns(1ULL << 63, 64), {9223372036854775808.0, true, "", "", "ULINT"}},
      {flt(2.5, 32), {2.5, true, "", "", "REAL"}},
      {flt(-0.125, 64), {-0.125, true, "", "", "LREAL"}},
      {text, {0, false, notNumber, "AB-12", "STRING"}},
      {Struct(StringBytes(5, "AB-12", 88)), {0, false, notNumber, "AB-12", "STRING"}},
      {Struct(StringBytes(5, "AB-12", 86)), {0, false, notNumber, "AB-12", "STRING"}},
      {Struct(StringBytes(0, "", 86)), {0, false, notNumber, "", "STRING"}},
      {Struct(StringBytes(0, "", 88)), {0, false, notNumber, "", "STRING"}},
      {Struct(StringBytes(0, "", 24)), {0, false, structure, "", "structure"}},
      {Struct(StringBytes(3, "abc", 24)), {0, false, notNumber, "abc", "STRING"}},
      {Struct(StringBytes(3, "a\x01" "c", 24)), {0, false, structure, "", "structure"}},
      {Struct(StringBytes(30, "abc", 24)), {0, false, structure, "", "structure"}},
      {Struct(StringBytes(83, "", 86)), {0, false, structure, "", "structure"}},
      {Struct({1, 2, 3, 4}), {0, false, structure, "", "structure"}},
      {list, {0, false, "a list of values; read one element, like Tag[0]", "", ""}},
      {Of(K::kNone), {0, false, "can't read a value of type nothing", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(logixValue(&c.in), c.want) << c.want.Type << " " << c.want.Text;
  // A null pointer reads like a value of kind none.
  EXPECT_EQ(logixValue(nullptr), (Value{0, false, "can't read a value of type nothing", "", ""}));
}

TEST(Logix, PrintableDropsBrokenAndControlCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AB-12", "AB-12"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "ab"},
      {"a\x01\x1f\x7f" "b", "ab"},
      {"line\r\n", "line"},
      {"\xe2\x82", ""},
  };
  // printable drops bytes of broken UTF-8, C0 controls and DEL, including CR and LF. It also drops
  // a multi-byte sequence cut short at the end, while complete multi-byte letters stay.
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.want);
  // A standard STRING's characters go through printable.
  auto [text, ok] = logixString(StringBytes(4, "A\x02\xffZ", 88));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "AZ");
}

TEST(Logix, ExplainsFailedTagsAndConnections) {
  struct TagCase {
    std::string err, want;
  } tagCases[] = {
      {"cip: reading X: Path segment error (status 0x04)", "no such tag, or its External Access is None"},
      {"cip: reading X: Path destination unknown (status 0x05)", "no such tag, or its External Access is None"},
      {"cip: X is larger than 65536 bytes; structured tag types that large are not read",
       "a structure too big to read in one go: read one of its members, like Tag.Member"},
      {"cip: reading X: Privilege violation (status 0x0f)",
       "can't read it (cip: reading X: Privilege violation (status 0x0f))"},
  };
  // Status 0x04 and 0x05 both become the missing-tag text, and the size-limit failure becomes a
  // hint to read a member. Any other failure keeps its underlying text in parentheses.
  for (const TagCase& c : tagCases) EXPECT_EQ(tagError(Error::New(c.err)), c.want);

  // Slot 3 is set so the forward-open case can show it in its hint.
  Connection c = Lgx("10.0.0.5", 44818, 3);
  struct ConnCase {
    Error err;
    std::string want;
  } connCases[] = {
      {Errorf("read tcp 10.0.0.5:44818: %w", ErrIOTimeout()), "no answer from 10.0.0.5:44818"},
      {Error::New("dial tcp 10.0.0.5:44818: connection refused"),
       "10.0.0.5:44818 refused the connection: check the address and that it is a Logix controller"},
      {Error::New("cip: the controller refused the forward open: Connection failure (status 0x01, extended 0x0315)"),
       "the controller at 10.0.0.5:44818 refused a session: check the slot (3)"},
      {Error::New("cip: the adapter registered no session"),
       "can't connect to 10.0.0.5:44818: cip: the adapter registered no session"},
  };
  // The timeout is found through the ErrIOTimeout wrapped by %w. A failure matching no case is
  // prefixed with can't connect to host:port.
  for (const ConnCase& k : connCases) EXPECT_EQ(logixConnError(k.err, c).text(), k.want);
  Connection v6 = Lgx("fe80::1");
  // An IPv6 host is bracketed before the port is added, giving [fe80::1]:44818.
  EXPECT_EQ(logixConnError(Errorf("x: %w", ErrIOTimeout()), v6).text(), "no answer from [fe80::1]:44818");
}

}  // namespace
}  // namespace tallywick
