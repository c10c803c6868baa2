// The checks of a meter mapping: every message, in the order the checks run.
#include "meters/meter_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/test_values.h"

namespace tallywick {
namespace {

using testsupport::Modbus;
using testsupport::Named;

// Two connections for validate to look up by ID: c00000001 is Modbus and c00000002 is OPC UA. The
// no connection case uses c0000000f, which matches neither.
Sources TwoConnections() {
  Sources s;
  Connection modbus = testsupport::ModbusTo("Meters", 502, 1000);
  modbus.ID = "c00000001";
  Connection opc;
  opc.ID = "c00000002";
  opc.Name = "Energy server";
  opc.Type = "opcua";
  opc.Endpoint = "opc.tcp://127.0.0.1:4840";
  opc.Security = "none";
  opc.PollMS = 1000;
  s.Connections = {modbus, opc};
  return s;
}

// A mapping that validate accepts, as the good case shows. Each case changes a few fields of a
// fresh copy of it.
MeterMapping Good() {
  MeterMapping m;
  m.Connection = "c00000001";
  m.Total = Modbus("holding", 0, "uint32");
  m.TotalScale = 0.1;
  m.EverySeconds = 15;
  return m;
}

// validate reports only the first failure, as the last case shows. The table pins down these
// bounds: the total scale must be finite and above 0; WrapsAt is refused when negative, NaN or
// above 2^64, while 2^64 itself passes; EverySeconds runs from 5 to 60 inclusive; and the rate
// scale may be any number but 0 or NaN, negative ones included.
TEST(MeterMappingValidate, EveryCheckWithItsMessage) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(MeterMapping&)> change;
    // An empty want means validate must accept, and its error text is then empty.
    std::string want;  // empty: accepted
  } cases[] = {
      {"good", [](MeterMapping&) {}, ""},
      {"no connection", [](MeterMapping& m) { m.Connection = "c0000000f"; }, "pick a connection"},
      {"bad total point", [](MeterMapping& m) { m.Total.Area = "bogus"; }, "total: pick a register type"},
      {"on/off total",
       [](MeterMapping& m) { m.Total = Modbus("coil", 0, "bool"); },
       "total: a meter's total is a number, not on or off"},
      {"bool type on a register",
       [](MeterMapping& m) { m.Total = Modbus("holding", 0, "bool"); },
       "total: a meter's total is a number, not on or off"},
      {"zero total scale", [](MeterMapping& m) { m.TotalScale = 0; }, "total: the scale must be a number above 0"},
      {"negative total scale", [](MeterMapping& m) { m.TotalScale = -1; },
       "total: the scale must be a number above 0"},
      {"NaN total scale", [=](MeterMapping& m) { m.TotalScale = kNaN; }, "total: the scale must be a number above 0"},
      {"infinite total scale", [=](MeterMapping& m) { m.TotalScale = kInf; },
       "total: the scale must be a number above 0"},
      {"negative wraps at", [](MeterMapping& m) { m.WrapsAt = -1; },
       "total: Wraps at is the number the device's count starts again from 0 at, like 65536"},
      {"NaN wraps at", [=](MeterMapping& m) { m.WrapsAt = kNaN; },
       "total: Wraps at is the number the device's count starts again from 0 at, like 65536"},
      {"wraps at over 2^64", [](MeterMapping& m) { m.WrapsAt = 18446744073709551616.0 * 2; },
       "total: Wraps at is the number the device's count starts again from 0 at, like 65536"},
      {"wraps at 2^64", [](MeterMapping& m) { m.WrapsAt = 18446744073709551616.0; }, ""},
      {"wraps at 65536", [](MeterMapping& m) { m.WrapsAt = 65536; }, ""},
      {"bad rate point", [](MeterMapping& m) {
         // Address 70000 is past 65535.
         m.Rate = Modbus("holding", 70000, "float32");
         // Good sets no rate scale, and the zero rate scale case shows that alone fails, so
         // setting 1 leaves the address as the only failing check.
         m.RateScale = 1;
       },
       "rate: the address must be between 0 and 65535"},
      {"on/off rate",
       [](MeterMapping& m) {
         m.Rate = Modbus("discrete", 0, "bool");
         m.RateScale = 1;
       },
       "rate: the rate is a number, not on or off"},
      {"zero rate scale", [](MeterMapping& m) { m.Rate = Modbus("holding", 4, "float32"); },
       "rate: the scale can't be 0"},
      {"NaN rate scale",
       [=](MeterMapping& m) {
         m.Rate = Modbus("holding", 4, "float32");
         // NaN gets the same message as 0.
         m.RateScale = kNaN;
       },
       "rate: the scale can't be 0"},
      {"negative rate scale is allowed",
       [](MeterMapping& m) {
         m.Rate = Modbus("holding", 4, "float32");
         // Unlike the total's scale, a negative rate scale passes.
         m.RateScale = -1;
       },
       ""},
      {"every 4", [](MeterMapping& m) { m.EverySeconds = 4; }, "read every 5 to 60 seconds"},
      {"every 61", [](MeterMapping& m) { m.EverySeconds = 61; }, "read every 5 to 60 seconds"},
      {"every 5", [](MeterMapping& m) { m.EverySeconds = 5; }, ""},
      {"every 60", [](MeterMapping& m) { m.EverySeconds = 60; }, ""},
      {"from rate without a rate", [](MeterMapping& m) { m.CountFromRate = true; },
       "rate: map the rate to count the total from it"},
      {"from rate with wraps",
       [](MeterMapping& m) {
         m.CountFromRate = true;
         m.Rate = Modbus("holding", 4, "float32");
         m.RateScale = 1;
         // WrapsAt 65536 passes on its own, so this failure comes from combining it with
         // CountFromRate.
         m.WrapsAt = 65536;
       },
       "total: a total counted from the rate never wraps; leave Wraps at empty"},
      {"from rate ignores the total",
       [](MeterMapping& m) {
         m.CountFromRate = true;
         m.Rate = Modbus("holding", 4, "float32");
         m.RateScale = 1;
         // An empty total point and a zero scale would each fail alone, but with CountFromRate the
         // total isn't checked.
         m.Total = Point{};
         m.TotalScale = 0;
       },
       ""},
      {"named connection",
       [](MeterMapping& m) {
         m.Connection = "c00000002";
         // A named point passes when it is on the OPC UA connection.
         m.Total = Named("ns=2;s=Energy.Total");
       },
       ""},
      {"first failure only",
       [](MeterMapping& m) {
         // Both the scale and EverySeconds fail, yet only the total's message comes back, so the
         // total is checked before the interval.
         m.TotalScale = 0;
         m.EverySeconds = 0;
       },
       "total: the scale must be a number above 0"},
  };
  const Sources sources = TwoConnections();
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no change leaks into the next case.
    MeterMapping m = Good();
    c.change(m);
    EXPECT_EQ(validate(m, sources).text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tallywick
