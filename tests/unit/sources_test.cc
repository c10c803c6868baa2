// The sources model: point names and keys, connection addresses, the option
// tables, and every check with its message and its order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sources/model.h"
#include "sources/connection_type.h"
#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::Named;

TEST(Point, StringGivesTheClassicNumberOrTheNode) {
  struct Case {
    Point p;
    std::string want;
  } cases[] = {
      {Modbus("holding", 0, "uint16"), "40001"},
      {Modbus("holding", 9998, "uint16"), "49999"},
      {Modbus("holding", 9999, "uint16"), "410000"},
      {Modbus("holding", 65535, "uint16"), "465536"},
      {Modbus("coil", 0, "bool"), "00001"},
      {Modbus("coil", 9999, "bool"), "10000"},
      {Modbus("discrete", 5, "bool"), "10006"},
      {Modbus("discrete", 9999, "bool"), "110000"},
      {Modbus("input", 0, "int16"), "30001"},
      {Modbus("input", 12345, "int16"), "312346"},
      {Modbus("", 3, ""), "00004"},
      {Modbus("bogus", 20000, ""), "20001"},
      {Named("ns=2;s=Line1.Running"), "ns=2;s=Line1.Running"},
      {Named("DB10.DBW4"), "DB10.DBW4"},
  };
  for (const auto& c : cases) {
    // Streaming the area and offset with each failure names the case that broke, because the Point
    // itself has no printer here.
    EXPECT_EQ(c.p.String(), c.want) << c.p.Area.value << " " << c.p.Offset;
  }
}

// Named points get a "node:" prefix. Modbus points join area, offset, type and the boolean flag
// with colons. A default Point therefore keys as ":0::false", with an empty area, offset 0 and an
// empty type. The flag alone is enough to give two points different keys.
TEST(Point, KeyIdentifiesThePointExactly) {
  EXPECT_EQ(Named("Line1.Count").key(), "node:Line1.Count");
  EXPECT_EQ(Modbus("holding", 7, "uint32", true).key(), "holding:7:uint32:true");
  EXPECT_EQ(Modbus("input", 0, "float64").key(), "input:0:float64:false");
  EXPECT_EQ(Point{}.key(), ":0::false");
  EXPECT_NE(Modbus("holding", 7, "uint32", true).key(), Modbus("holding", 7, "uint32", false).key());
}

// address() joins host and port with a colon. A host holding a colon, such as the IPv6 literal, is
// wrapped in brackets so the final colon still marks the port. Names and IPv4 addresses pass
// through unchanged.
TEST(Connection, AddressBracketsIPv6) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"fe80::1", 502, "[fe80::1]:502"},
      {"10.0.0.5", 44818, "10.0.0.5:44818"},
      {"plc-1.plant", 102, "plc-1.plant:102"},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.Host = c.host;
    conn.Port = c.port;
    EXPECT_EQ(conn.address(), c.want);
  }
}

// The area names are matched case-sensitively, so "Holding" is invalid. Only coil and discrete are
// bit areas. Any name outside the four reports function 4, the same as input. classic() folds the
// area prefix and offset+1 into one integer, e.g. input 9999 gives 3 followed by 10000, which is
// 310000.
TEST(Area, Operations) {
  struct Case {
    const char* area;
    bool valid, bits;
    int function;
  } cases[] = {
      {"holding", true, false, 3}, {"input", true, false, 4},    {"coil", true, true, 1},
      {"discrete", true, true, 2}, {"Holding", false, false, 4}, {"", false, false, 4},
  };
  for (const auto& c : cases) {
    Area a = c.area;
    EXPECT_EQ(a.valid(), c.valid) << c.area;
    EXPECT_EQ(a.bits(), c.bits) << c.area;
    EXPECT_EQ(a.function(), c.function) << c.area;
  }
  // holding offset 0 gives 4 followed by 0001, which is 40001. The prefix digit sits just above
  // the digits of offset+1.
  EXPECT_EQ(Area("holding").classic(0), 40001);
  EXPECT_EQ(Area("input").classic(9999), 310000);
}

// words() counts 16-bit registers. The 16-bit types and bool take 1, the 32-bit types 2, and the
// 64-bit types 4. Unknown names such as "float" still report 1 while being invalid.
TEST(DataType, ValidAndWords) {
  struct Case {
    const char* type;
    bool valid;
    int words;
  } cases[] = {
      {"uint16", true, 1},  {"int16", true, 1},  {"uint32", true, 2}, {"int32", true, 2},
      {"float32", true, 2}, {"uint64", true, 4}, {"int64", true, 4},  {"float64", true, 4},
      {"bool", true, 1},    {"float", false, 1}, {"", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataType(c.type).valid(), c.valid) << c.type;
    EXPECT_EQ(DataType(c.type).words(), c.words) << c.type;
  }
}

// typeName falls back to "Modbus TCP" for an unrecognised type such as "profinet". named() is true
// only for the three types whose points are written as a node or address string. It is false for
// modbus and for the empty string.
TEST(ConnectionTypes, NamesAndNamedLookup) {
  EXPECT_EQ(typeName("modbus"), "Modbus TCP");
  EXPECT_EQ(typeName("opcua"), "OPC UA");
  EXPECT_EQ(typeName("logix"), "ControlLogix");
  EXPECT_EQ(typeName("s7"), "Siemens S7");
  EXPECT_EQ(typeName("profinet"), "Modbus TCP");
  EXPECT_TRUE(named("opcua"));
  EXPECT_TRUE(named("logix"));
  EXPECT_TRUE(named("s7"));
  EXPECT_FALSE(named("modbus"));
  EXPECT_FALSE(named(""));
}

// This connection passes validate() unchanged. Every validation case starts from it and changes
// only the fields under test, and the S7 and multi-type tests reuse it as their base.
Connection GoodModbus() {
  Connection c;
  c.ID = "c0a1b2c3e";
  c.Name = "Press line";
  c.Type = "modbus";
  c.Host = "10.0.0.5";
  c.Port = 502;
  c.Unit = 1;
  c.PollMS = 1000;
  return c;
}

// validate() returns only the first failing check, so each two-field case breaks a later check as
// well to pin the order: name, type, host, port, unit, then poll. Name length is counted in bytes
// with padding included, so " " + 59 x + " " (61 bytes) fails even though its text is 59. Names
// made only of whitespace fail like an empty one, including the non-ASCII spaces in their case.
// Type names are matched case-sensitively.
TEST(ConnectionValidate, ModbusChecksInOrder) {
  const std::string kName = "give the connection a name of up to 60 characters";
  const std::string kType = "pick Modbus TCP, OPC UA, ControlLogix or Siemens S7";
  const std::string kPort = "the port must be between 1 and 65535 (Modbus uses 502)";
  const std::string kUnit = "the unit id must be between 0 and 255";
  const std::string kPoll = "read every 100 ms to 60 s";
  struct Case {
    const char* what;
    std::function<void(Connection&)> edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](Connection&) {}, ""},
      {"name 60 bytes", [](Connection& c) { c.Name = std::string(60, 'x'); }, ""},
      {"name 61 bytes", [](Connection& c) { c.Name = std::string(61, 'x'); }, kName},
      {"name padded to 61 bytes", [](Connection& c) { c.Name = " " + std::string(59, 'x') + " "; }, kName},
      {"name of spaces", [](Connection& c) { c.Name = "   "; }, kName},
      {"name of no-break spaces", [](Connection& c) { c.Name = "\xc2\xa0\t\xe3\x80\x80"; }, kName},
      {"empty name", [](Connection& c) { c.Name = ""; }, kName},
      {"name first, before the type",
       [](Connection& c) {
         // An empty name and an unknown type together must still report the name message.
         c.Name = "";
         c.Type = "x";
       },
       kName},
      {"unknown type", [](Connection& c) { c.Type = "profinet"; }, kType},
      {"type in capitals", [](Connection& c) { c.Type = "Modbus"; }, kType},
      {"empty type", [](Connection& c) { c.Type = ""; }, kType},
      {"type before host",
       [](Connection& c) {
         // The type check must run before the host check.
         c.Type = "";
         c.Host = "a b";
       },
       kType},
      {"host name", [](Connection& c) { c.Host = "plc-1.plant"; }, ""},
      {"IPv6 host", [](Connection& c) { c.Host = "fe80::1"; }, ""},
      {"IPv4-mapped IPv6 host", [](Connection& c) { c.Host = "::ffff:10.0.0.5"; }, ""},
      {"host of 253 characters", [](Connection& c) { c.Host = std::string(253, 'a'); }, ""},
      {"host of 254 characters", [](Connection& c) { c.Host = std::string(254, 'a'); },
       "\"" + std::string(254, 'a') + "\" is not an IP address or host name"},
      {"underscore", [](Connection& c) { c.Host = "plc_1"; }, "\"plc_1\" is not an IP address or host name"},
      {"leading hyphen", [](Connection& c) { c.Host = "-plc"; },
       "\"-plc\" is not an IP address or host name"},
      {"empty host", [](Connection& c) { c.Host = ""; }, "\"\" is not an IP address or host name"},
      {"IPv6 zone", [](Connection& c) { c.Host = "fe80::1%eth0"; },
       "\"fe80::1%eth0\" is not an IP address or host name"},
      {"NUL after an address", [](Connection& c) { c.Host = std::string("10.0.0.5\0x", 10); },
       "\"10.0.0.5\\x00x\" is not an IP address or host name"},
      {"trailing newline", [](Connection& c) { c.Host = "plc\n"; },
       "\"plc\\n\" is not an IP address or host name"},
      {"host before port",
       [](Connection& c) {
         // The host message quotes the host itself, and it still comes before the port error.
         c.Host = "plc_1";
         c.Port = 0;
       },
       "\"plc_1\" is not an IP address or host name"},
      {"port 0", [](Connection& c) { c.Port = 0; }, kPort},
      {"port 65536", [](Connection& c) { c.Port = 65536; }, kPort},
      {"port 1", [](Connection& c) { c.Port = 1; }, ""},
      {"port 65535", [](Connection& c) { c.Port = 65535; }, ""},
      {"port before unit",
       [](Connection& c) {
         // Port -1 and unit 256 are both bad, and only the port message is expected.
         c.Port = -1;
         c.Unit = 256;
       },
       kPort},
      {"unit 0", [](Connection& c) { c.Unit = 0; }, ""},
      {"unit 255", [](Connection& c) { c.Unit = 255; }, ""},
      {"unit 256", [](Connection& c) { c.Unit = 256; }, kUnit},
      {"unit -1", [](Connection& c) { c.Unit = -1; }, kUnit},
      {"unit before poll",
       [](Connection& c) {
         // Unit 256 is reported ahead of the out-of-range poll interval 0.
         c.Unit = 256;
         c.PollMS = 0;
       },
       kUnit},
      {"poll 99", [](Connection& c) { c.PollMS = 99; }, kPoll},
      {"poll 100", [](Connection& c) { c.PollMS = 100; }, ""},
      {"poll 60000", [](Connection& c) { c.PollMS = 60000; }, ""},
      {"poll 60001", [](Connection& c) { c.PollMS = 60001; }, kPoll},
  };
  // A fresh copy of the good connection for each case keeps one case's edits out of the next.
  for (const auto& c : cases) {
    Connection conn = GoodModbus();
    c.edit(conn);
    // Results are compared through text(), where an empty string means no error.
    Error err = conn.validate();
    EXPECT_EQ(err.text(), c.want) << c.what;
  }
}

// Endpoint and Security are filled so the OPC UA case passes its own checks. For all four types
// the poll interval is then the failing check. The bounds are inclusive at 100 and 60000 ms.
TEST(ConnectionValidate, EveryTypeChecksThePollInterval) {
  for (const char* type : {"modbus", "opcua", "logix", "s7"}) {
    // 0 and 99 fall below the 100 ms floor, and 60001 lies just past the 60 s ceiling.
    for (int64_t poll : {0, 99, 60001}) {
      Connection c = GoodModbus();
      c.Type = type;
      c.Endpoint = "opc.tcp://10.0.0.5:4840";
      c.Security = "none";
      c.PollMS = poll;
      EXPECT_EQ(c.validate().text(), "read every 100 ms to 60 s") << type << " " << poll;
    }
  }
}

// A 61-byte name must fail first no matter which type's checks follow.
TEST(ConnectionValidate, NameCheckComesFirstForEveryType) {
  for (const char* type : {"modbus", "opcua", "logix", "s7"}) {
    Connection c = GoodModbus();
    c.Type = type;
    c.Name = std::string(61, 'n');
    EXPECT_EQ(c.validate().text(), "give the connection a name of up to 60 characters") << type;
  }
}

// S7 keeps the same name, host, port, poll chain as Modbus and adds rack (0 to 7) and slot (0 to
// 31) between port and poll. Its port message names 102 instead of 502.
TEST(ConnectionValidate, S7ChecksInOrder) {
  const std::string kPort = "the port must be between 1 and 65535 (S7 uses 102)";
  const std::string kRack = "the rack must be between 0 and 7 (almost always 0)";
  const std::string kSlot = "the slot must be between 0 and 31 (S7-1200 and S7-1500 use 1, S7-300 uses 2)";
  struct Case {
    const char* what;
    std::function<void(Connection&)> edit;
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](Connection&) {}, ""},
      {"name before host",
       [](Connection& c) {
         // An empty name must still outrank a host with a space in it.
         c.Name = "";
         c.Host = "plc 1";
       },
       "give the connection a name of up to 60 characters"},
      {"host", [](Connection& c) { c.Host = "plc 1"; }, "\"plc 1\" is not an IP address or host name"},
      {"host before port",
       [](Connection& c) {
         c.Host = "";
         c.Port = 0;
       },
       "\"\" is not an IP address or host name"},
      {"port 0", [](Connection& c) { c.Port = 0; }, kPort},
      {"port before rack",
       [](Connection& c) {
         // 70000 is past 65535, and that port message must come before rack 8's.
         c.Port = 70000;
         c.Rack = 8;
       },
       kPort},
      {"rack 7", [](Connection& c) { c.Rack = 7; }, ""},
      {"rack 8", [](Connection& c) { c.Rack = 8; }, kRack},
      {"rack -1", [](Connection& c) { c.Rack = -1; }, kRack},
      {"rack before slot",
       [](Connection& c) {
         c.Rack = 8;
         c.Slot = 32;
       },
       kRack},
      {"slot 31", [](Connection& c) { c.Slot = 31; }, ""},
      {"slot 32", [](Connection& c) { c.Slot = 32; }, kSlot},
      {"slot before poll",
       [](Connection& c) {
         // The slot check must run before the poll interval is looked at.
         c.Slot = -1;
         c.PollMS = 0;
       },
       kSlot},
      // The Modbus unit id means nothing to an S7 connection.
      {"unit ignored", [](Connection& c) { c.Unit = 999; }, ""},
  };
  // The base is the good Modbus record switched to s7 with port 102 and slot 1, and that base
  // validates clean in the "good" case.
  for (const auto& c : cases) {
    Connection conn = GoodModbus();
    conn.Type = "s7";
    conn.Port = 102;
    conn.Slot = 1;
    c.edit(conn);
    EXPECT_EQ(conn.validate().text(), c.want) << c.what;
  }
}

// An S7 point must leave every Modbus field empty or zero: area, type, offset and the flag. That
// check runs before the address is parsed, so "bogus" with an area still gets the Modbus message.
// "mw20" passing shows the address parse accepts lowercase.
TEST(PointValidate, S7TakesAddressesOnly) {
  const std::string kModbus = "S7 values are found by an address like DB10.DBW4, not a Modbus register";
  // Builds a point carrying an S7 address in Node, plus any Modbus fields a case wants to set
  // wrongly.
  auto s7 = [](const char* node, const char* area = "", const char* type = "", int64_t offset = 0,
               bool low = false) {
    Point p = Modbus(area, offset, type, low);
    p.Node = node;
    return p;
  };
  struct Case {
    Point p;
    std::string want;
  } cases[] = {
      {s7("DB10.DBW4"), ""},
      {s7("mw20"), ""},
      {s7("DB10.DBW4", "holding"), kModbus},
      {s7("DB10.DBW4", "", "uint16"), kModbus},
      {s7("DB10.DBW4", "", "", 1), kModbus},
      {s7("DB10.DBW4", "", "", 0, true), kModbus},
      {s7("bogus", "holding"), kModbus},
      {s7(""), "give the address"},
      {s7("DB0.DBW0"), "\"DB0.DBW0\": data blocks are numbered 1 to 65535"},
      {s7("M20"), "\"M20\": a bit needs its number, like M20.0 or DB10.DBX4.1"},
      {s7("Line1.Running"),
       "\"Line1.Running\" is not an S7 address; write it like DB10.DBW4, DB10.REAL8, DB10.DBX0.1, MW20, M20.0 or "
       "I0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.validate("s7").text(), c.want) << c.p.Node;
}

// Modbus point checks run in this order: no node, a valid area, a valid type, bool-only for bit
// areas, then the address range. The range covers every word the type spans: offset + words - 1
// must not pass 65535. So float32 (2 words) fits at 65534 but not 65535, and uint64 (4 words) fits
// at 65532 but not 65533. Registers may still hold bool.
TEST(PointValidate, ModbusChecksInOrder) {
  const std::string kNode = "Modbus values are found by address, not node id or tag";
  const std::string kArea = "pick a register type";
  const std::string kType = "pick a data type";
  const std::string kBits = "coils and discrete inputs are on or off: use the on/off data type";
  const std::string kAddr = "the address must be between 0 and 65535";
  // Puts a node string onto an otherwise Modbus point to trigger the node check.
  auto with_node = [](Point p, const char* node) {
    p.Node = node;
    return p;
  };
  struct Case {
    Point p;
    std::string want;
  } cases[] = {
      {Modbus("holding", 0, "uint16"), ""},
      {Modbus("input", 100, "int64"), ""},
      {Modbus("holding", 0, "bool"), ""},
      {Modbus("coil", 0, "bool"), ""},
      {Modbus("discrete", 65535, "bool"), ""},
      {with_node(Modbus("holding", 0, "uint16"), "Line1"), kNode},
      {with_node(Modbus("bogus", -1, "x"), "Line1"), kNode},
      {Modbus("", 0, "uint16"), kArea},
      {Modbus("Holding", 0, "uint16"), kArea},
      {Modbus("bogus", -1, "x"), kArea},
      {Modbus("holding", 0, ""), kType},
      {Modbus("holding", -1, "int8"), kType},
      {Modbus("coil", 0, "int16"), kBits},
      {Modbus("discrete", 0, "uint16"), kBits},
      {Modbus("coil", 70000, "int16"), kBits},
      {Modbus("holding", -1, "uint16"), kAddr},
      {Modbus("holding", 65535, "uint16"), ""},
      {Modbus("holding", 65536, "uint16"), kAddr},
      {Modbus("holding", 65534, "float32"), ""},
      {Modbus("holding", 65535, "float32"), kAddr},
      {Modbus("input", 65532, "uint64"), ""},
      {Modbus("input", 65533, "uint64"), kAddr},
      {Modbus("holding", INT64_MAX, "uint64"), kAddr},
      {Modbus("holding", INT64_MIN, "uint16"), kAddr},
  };
  // The empty connection type is expected to validate points exactly as Modbus does.
  for (const char* type : {"modbus", ""}) {
    for (const auto& c : cases) {
      // The key names the failing point, since the cases have no labels of their own.
      EXPECT_EQ(c.p.validate(type).text(), c.want) << type << " " << c.p.key();
    }
  }
}

// A sources record with one connection of each kind the mapping checks tell
// apart.
Sources TwoConnections() {
  Sources s;
  s.Connections.push_back(GoodModbus());
  // This OPC UA record sets no Host or Port. Its ID c00000002 is what the named-connection
  // mappings point at.
  Connection opc;
  opc.ID = "c00000002";
  opc.Name = "Oven";
  opc.Type = "opcua";
  opc.Endpoint = "opc.tcp://10.0.0.9:4840";
  opc.Security = "none";
  opc.PollMS = 500;
  s.Connections.push_back(opc);
  return s;
}

// Aggregate order is point, test, a numeric field, then status. The point is a valid holding
// register, the test is "on" and the status is "run".
Rule GoodRule() { return Rule{Modbus("holding", 0, "uint16"), "on", 0, "run"}; }

// The third field is the scale. 0.1 passes, and setting it to 0 is what the scale-zero case
// rejects.
Metric GoodMetric(std::string name) { return Metric{std::move(name), Modbus("input", 3, "int16"), 0.1, 0}; }

// Targets the GoodModbus connection ID. The Cycles uint32 at 10 spans registers 10 and 11, and Bad
// sits at 12.
Mapping GoodMapping() {
  Mapping m;
  m.Connection = "c0a1b2c3e";
  m.Rules = {GoodRule()};
  m.Otherwise = "idle";
  m.Cycles = Modbus("holding", 10, "uint32");
  m.Bad = Modbus("holding", 12, "uint16");
  m.Metrics = {GoodMetric("temp")};
  return m;
}

// Mapping checks run in this order: connection, rule count, then each rule's point, test and
// status, then Otherwise, Cycles, Bad parts, Part, metric count, and each metric's name, point and
// scale. Point errors get a prefix such as "status rule 2: " (1-based), "Cycles: " or "metric
// temp: ". Name errors quote the metric name instead. The counters must be unsigned 16-, 32- or
// 64-bit types on Modbus.
TEST(MappingValidate, ChecksInOrder) {
  const std::string kCounter =
      ": a counter is a whole number that only goes up; use a 16-, 32- or 64-bit unsigned type";
  const std::string kPartModbus =
      "part number: Modbus has no text values, so only OPC UA, ControlLogix and S7 connections can send one";
  const std::string kMetricName =
      ": names are lowercase letters, digits and _, starting with a letter (40 at most)";
  const std::string k41(41, 'a');
  struct Case {
    const char* what;
    std::function<void(Mapping&)> edit;
    std::string want;
  } cases[] = {
      {"good", [](Mapping&) {}, ""},
      {"minimal",
       [](Mapping& m) {
         // An empty mapping with only a connection ID passes, so rules, Otherwise, both counters,
         // Part and metrics are all optional.
         m = Mapping{};
         m.Connection = "c0a1b2c3e";
       },
       ""},
      {"no connection", [](Mapping& m) { m.Connection = ""; }, "pick a connection"},
      {"unknown connection", [](Mapping& m) { m.Connection = "c99999999"; }, "pick a connection"},
      {"connection before rules",
       [](Mapping& m) {
         m.Connection = "";
         // Nine default rules would each fail on their own, but the connection error must win.
         m.Rules.assign(9, Rule{});
       },
       "pick a connection"},
      {"eight rules", [](Mapping& m) { m.Rules.assign(8, GoodRule()); }, ""},
      {"nine rules", [](Mapping& m) { m.Rules.assign(9, GoodRule()); }, "at most 8 status rules"},
      {"nine bad rules", [](Mapping& m) { m.Rules.assign(9, Rule{}); }, "at most 8 status rules"},
      {"test gt", [](Mapping& m) { m.Rules[0].Test = "gt"; }, "status rule 1: pick a test"},
      {"every test",
       [](Mapping& m) {
         // Four rules together cover the tests on, off, eq and ne, all of which are accepted.
         m.Rules.assign(4, GoodRule());
         m.Rules[1].Test = "off";
         m.Rules[2].Test = "eq";
         m.Rules[3].Test = "ne";
       },
       ""},
      {"point of rule 2",
       [](Mapping& m) {
         m.Rules.push_back(GoodRule());
         // The second rule's point fails, and the message numbers it from 1 as "status rule 2".
         m.Rules[1].Point.Area = "";
       },
       "status rule 2: pick a register type"},
      {"point before test",
       [](Mapping& m) {
         // The rule's point is checked before its test.
         m.Rules[0].Point.Type = "";
         m.Rules[0].Test = "";
       },
       "status rule 1: pick a data type"},
      {"test before status",
       [](Mapping& m) {
         // The test is checked before the status.
         m.Rules[0].Test = "";
         m.Rules[0].Status = "";
       },
       "status rule 1: pick a test"},
      {"status stop", [](Mapping& m) { m.Rules[0].Status = "stop"; }, "status rule 1: pick a status"},
      {"status waiting label", [](Mapping& m) { m.Rules[0].Status = "Waiting"; },
       "status rule 1: pick a status"},
      {"rule 1 wins over rule 2",
       [](Mapping& m) {
         // Rules are checked in list order, so rule 1's status error hides rule 2's test error.
         m.Rules.push_back(GoodRule());
         m.Rules[0].Status = "";
         m.Rules[1].Test = "";
       },
       "status rule 1: pick a status"},
      {"otherwise empty", [](Mapping& m) { m.Otherwise = ""; }, ""},
      {"otherwise wait", [](Mapping& m) { m.Otherwise = "wait"; }, ""},
      {"otherwise busy", [](Mapping& m) { m.Otherwise = "busy"; },
       "pick the status for when no rule matches"},
      {"rules before otherwise",
       [](Mapping& m) {
         // An invalid Otherwise is reported only after every rule passes.
         m.Otherwise = "busy";
         m.Rules[0].Test = "";
       },
       "status rule 1: pick a test"},
      {"cycles int32", [](Mapping& m) { m.Cycles->Type = "int32"; }, "Cycles" + kCounter},
      {"cycles float32", [](Mapping& m) { m.Cycles->Type = "float32"; }, "Cycles" + kCounter},
      {"cycles uint64", [](Mapping& m) { m.Cycles->Type = "uint64"; }, ""},
      {"cycles point", [](Mapping& m) { m.Cycles->Area = "x"; }, "Cycles: pick a register type"},
      {"bad parts int16", [](Mapping& m) { m.Bad->Type = "int16"; }, "Bad parts" + kCounter},
      {"bad parts offset", [](Mapping& m) { m.Bad->Offset = 70000; },
       "Bad parts: the address must be between 0 and 65535"},
      {"otherwise before counts",
       [](Mapping& m) {
         // Otherwise is checked before the counters, so the int32 Cycles goes unreported.
         m.Otherwise = "x";
         m.Cycles->Type = "int32";
       },
       "pick the status for when no rule matches"},
      {"part on modbus", [](Mapping& m) { m.Part = Modbus("holding", 20, "uint16"); }, kPartModbus},
      {"counts before part",
       [](Mapping& m) {
         // A bool Bad parts counter fails before the Modbus part-number rejection is reached.
         m.Part = Modbus("holding", 20, "uint16");
         m.Bad->Type = "bool";
       },
       "Bad parts" + kCounter},
      {"twenty metrics",
       [](Mapping& m) {
         m.Metrics.clear();
         // Twenty metrics with distinct names is the largest accepted count.
         for (int i = 0; i < 20; i++) m.Metrics.push_back(GoodMetric("m" + std::to_string(i)));
       },
       ""},
      {"21 metrics",
       [](Mapping& m) {
         m.Metrics.clear();
         for (int i = 0; i < 21; i++) m.Metrics.push_back(GoodMetric("m" + std::to_string(i)));
       },
       "at most 20 metrics"},
      {"part before metric count",
       [](Mapping& m) {
         // Part is rejected on Modbus even as an empty Point{}, so having a part number at all
         // triggers it. It is also checked before the 21 blank metrics.
         m.Part = Point{};
         m.Metrics.assign(21, Metric{});
       },
       kPartModbus},
      {"metric Temp", [](Mapping& m) { m.Metrics[0].Name = "Temp"; }, "metric \"Temp\"" + kMetricName},
      {"metric 1st", [](Mapping& m) { m.Metrics[0].Name = "1st"; }, "metric \"1st\"" + kMetricName},
      {"metric empty name", [](Mapping& m) { m.Metrics[0].Name = ""; }, "metric \"\"" + kMetricName},
      {"metric with hyphen", [](Mapping& m) { m.Metrics[0].Name = "oven-2"; },
       "metric \"oven-2\"" + kMetricName},
      {"metric of 41", [k41](Mapping& m) { m.Metrics[0].Name = k41; },
       "metric \"" + k41 + "\"" + kMetricName},
      {"metric of 40", [](Mapping& m) { m.Metrics[0].Name = std::string(40, 'a'); }, ""},
      {"metric t and oven_2",
       [](Mapping& m) {
         // Single-letter names and underscores after the first letter are accepted.
         m.Metrics = {GoodMetric("t"), GoodMetric("oven_2")};
       },
       ""},
      {"metric twice",
       [](Mapping& m) {
         // A repeated name is reported by name, here oven_2 at positions 1 and 3.
         m.Metrics = {GoodMetric("oven_2"), GoodMetric("t"), GoodMetric("oven_2")};
       },
       "metric \"oven_2\" is listed twice"},
      {"metric point", [](Mapping& m) { m.Metrics[0].Point.Node = "x"; },
       "metric temp: Modbus values are found by address, not node id or tag"},
      {"metric scale 0", [](Mapping& m) { m.Metrics[0].Scale = 0; }, "metric temp: the scale can't be 0"},
      {"metric negative scale", [](Mapping& m) { m.Metrics[0].Scale = -2; }, ""},
      {"metric name before scale",
       [](Mapping& m) {
         // The name check runs first, so an uppercase name hides the zero scale.
         m.Metrics[0].Name = "T";
         m.Metrics[0].Scale = 0;
       },
       "metric \"T\"" + kMetricName},
      {"metric point before scale",
       [](Mapping& m) {
         // The point check runs before the scale check.
         m.Metrics[0].Point.Type = "";
         m.Metrics[0].Scale = 0;
       },
       "metric temp: pick a data type"},
      {"first metric wins",
       [](Mapping& m) {
         // Metrics are checked in list order, so the first metric's zero scale is reported before
         // the second one's bad name.
         m.Metrics = {GoodMetric("a"), GoodMetric("b")};
         m.Metrics[0].Scale = 0;
         m.Metrics[1].Name = "B";
       },
       "metric a: the scale can't be 0"},
  };
  // One Sources record serves every case, while the mapping is rebuilt for each.
  Sources s = TwoConnections();
  for (const auto& c : cases) {
    Mapping m = GoodMapping();
    c.edit(m);
    EXPECT_EQ(m.validate(s).text(), c.want) << c.what;
  }
}

// On an OPC UA connection the counters carry no data type, and none is demanded. A part number is
// allowed there.
TEST(MappingValidate, NamedConnectionsSkipTheCounterTypeAndTakeAPartNumber) {
  Sources s = TwoConnections();
  Mapping m;
  m.Connection = "c00000002";
  m.Cycles = Named("ns=2;s=Cycles");
  m.Bad = Named("ns=2;i=1001");
  m.Part = Named("ns=2;s=Part");
  // With the rules empty, Cycles is the first point checked once the connection switches to
  // Modbus.
  EXPECT_EQ(m.validate(s).text(), "");

  // The same points on the Modbus connection fail their point check.
  m.Connection = "c0a1b2c3e";
  EXPECT_EQ(m.validate(s).text(), "Cycles: Modbus values are found by address, not node id or tag");
}

// S7 mapping errors nest two levels: the mapping's prefix, then the quoted address with the
// parser's message. The added connection reuses GoodModbus, moved to s7 with port 102 and slot 1
// so it passes.
TEST(MappingValidate, S7PointsGiveTheAddressMessages) {
  Sources s = TwoConnections();
  Connection plc = GoodModbus();
  plc.ID = "c00000003";
  plc.Type = "s7";
  plc.Port = 102;
  plc.Slot = 1;
  s.Connections.push_back(plc);
  Mapping m;
  m.Connection = "c00000003";
  m.Rules = {Rule{Named("DB1.DBX0.0"), "on", 0, "run"}};
  m.Cycles = Named("DB1.DBD6");
  m.Part = Named("DB1.STRING28");
  EXPECT_EQ(m.validate(s).text(), "");

  m.Rules.push_back(Rule{Named("DB1.DBX0.8"), "on", 0, "down"});
  // Bit 8 in DB1.DBX0.8 is out of range, and the rule is numbered 2.
  EXPECT_EQ(m.validate(s).text(), "status rule 2: \"DB1.DBX0.8\": bits are numbered 0 to 7");
  // Dropping the bad rule leaves Cycles as the only failing part for the next check.
  m.Rules.pop_back();
  m.Cycles = Modbus("holding", 0, "uint32");
  EXPECT_EQ(m.validate(s).text(),
            "Cycles: S7 values are found by an address like DB10.DBW4, not a Modbus register");
  m.Cycles = Named("DB1.DBD6");
  m.Metrics = {Metric{"temp", Named("DB1.DBW65535"), 1, 0}};
  // This is the expected message for DBW at offset 65535, carrying the metric's prefix.
  EXPECT_EQ(m.validate(s).text(), "metric temp: \"DB1.DBW65535\": the byte offset must be 0 to 65535");
}

// The prefixed error keeps the point's own error as its cause. cause() gives back the bare message
// without the "status rule 1: " prefix.
TEST(MappingValidate, WrappedErrorKeepsThePointsError) {
  Sources s = TwoConnections();
  Mapping m = GoodMapping();
  m.Rules[0].Point.Area = "";
  Error err = m.validate(s);
  // ASSERT stops the test before cause() is called on an empty error.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.cause().text(), "pick a register type");
}

// The press mapping gains a second rule and loses its Bad counter. Its metric speed repeats the
// Cycles point. Oven has only a Part on OPC UA. Meter e1 reads a total and a rate, g1 counts from
// its rate, and w1 sits on the OPC UA connection.
Sources WithMappings() {
  Sources s = TwoConnections();
  Mapping m = GoodMapping();
  m.Rules.push_back(Rule{Modbus("coil", 4, "bool"), "off", 0, "down"});
  m.Bad.reset();
  m.Metrics.push_back(Metric{"speed", Modbus("holding", 10, "uint32"), 1, 0});  // same point as Cycles
  s.Mappings["press"] = m;

  Mapping oven;
  oven.Connection = "c00000002";
  oven.Part = Named("ns=2;s=Part");
  s.Mappings["oven"] = oven;

  MeterMapping read_total;
  read_total.Connection = "c0a1b2c3e";
  read_total.Total = Modbus("holding", 100, "uint32");
  read_total.Rate = Modbus("holding", 102, "float32");
  s.Meters["e1"] = read_total;

  MeterMapping from_rate;
  from_rate.Connection = "c0a1b2c3e";
  from_rate.Total = Modbus("holding", 200, "uint32");
  from_rate.Rate = Modbus("input", 7, "float32");
  from_rate.CountFromRate = true;
  s.Meters["g1"] = from_rate;

  MeterMapping other;
  other.Connection = "c00000002";
  other.Total = Named("ns=2;s=Total");
  s.Meters["w1"] = other;
  return s;
}

// points() lists each mapping's points (rules, Cycles, metrics, with Part appearing on oven) and
// then each meter's. Duplicates are kept, as speed repeats Cycles. A meter with CountFromRate
// contributes its rate but not its Total. An unknown connection ID gives an empty list.
TEST(Sources, PointsListsMachinesThenMetersWithDuplicates) {
  Sources s = WithMappings();
  std::vector<std::string> got;
  for (const Point& p : s.points("c0a1b2c3e")) got.push_back(p.key());
  std::vector<std::string> want = {
      "holding:0:uint16:false",     // rule 1
      "coil:4:bool:false",          // rule 2
      "holding:10:uint32:false",    // cycles
      "input:3:int16:false",        // metric temp
      "holding:10:uint32:false",    // metric speed, the same point again
      "holding:100:uint32:false",   // meter e1 total
      "holding:102:float32:false",  // meter e1 rate
      "input:7:float32:false",      // meter g1 rate only: it counts from the rate
  };
  EXPECT_EQ(got, want);

  got.clear();
  for (const Point& p : s.points("c00000002")) got.push_back(p.key());
  EXPECT_EQ(got, (std::vector<std::string>{"node:ns=2;s=Part", "node:ns=2;s=Total"}));
  EXPECT_TRUE(s.points("c99999999").empty());
}

// usedBy lists mapping names, sorted, and then meter IDs, sorted, in separate groups. "0-meter"
// would sort before "a-machine" in byte order, yet it comes after every machine.
TEST(Sources, UsedByNamesMachinesThenMeters) {
  Sources s = WithMappings();
  // The copied oven mapping also points at c00000002, so it shows up in that connection's list.
  s.Mappings["a-machine"] = s.Mappings["oven"];  // sorts before every meter ID
  s.Meters["0-meter"] = s.Meters["e1"];
  EXPECT_EQ(s.usedBy("c0a1b2c3e"), (std::vector<std::string>{"press", "0-meter", "e1", "g1"}));
  EXPECT_EQ(s.usedBy("c00000002"), (std::vector<std::string>{"a-machine", "oven", "w1"}));
  EXPECT_TRUE(s.usedBy("c99999999").empty());
}

// connection() returns a pointer into Connections, so writes through it change the stored record.
// Matching is on the whole ID, so the prefix "c0000000" and "" both give nullptr.
TEST(Sources, ConnectionFindsTheRecordToChangeInPlace) {
  Sources s = TwoConnections();
  Connection* c = s.connection("c00000002");
  ASSERT_NE(c, nullptr);
  c->Name = "Oven 2";
  EXPECT_EQ(s.Connections[1].Name, "Oven 2");
  EXPECT_EQ(s.connection("c0000000"), nullptr);
  EXPECT_EQ(s.connection(""), nullptr);
}

// clone() starts equal to the original under ==. Changes to the copy's connections, its nested
// rule points and its meters leave the original untouched.
TEST(Sources, CloneIsIndependent) {
  Sources s = WithMappings();
  Sources copy = s.clone();
  EXPECT_EQ(copy, s);
  copy.Connections[0].Name = "changed";
  copy.Mappings["press"].Rules[0].Point.Offset = 9;
  copy.Meters.erase("e1");
  EXPECT_EQ(s.Connections[0].Name, "Press line");
  EXPECT_EQ(s.Mappings["press"].Rules[0].Point.Offset, 0);
  EXPECT_EQ(s.Meters.count("e1"), 1u);
}

}  // namespace
}  // namespace tallywick
