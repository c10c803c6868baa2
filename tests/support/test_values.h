// Small values that several tests build the same way.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/timefmt.h"
#include "sources/model.h"

namespace tallywick::testsupport {

// A local wall-clock time, through mktime so tests hold in any time zone.
inline SystemTime LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A Modbus point.
inline Point Modbus(const char* area, int64_t offset, const char* type, bool low_first = false) {
  Point p;
  p.Area = area;
  p.Offset = offset;
  p.Type = type;
  p.LowFirst = low_first;
  return p;
}

// A Modbus connection to 127.0.0.1:port, unit 1, without an ID (a new one).
inline Connection ModbusTo(const std::string& name, int port, int64_t poll_ms) {
  Connection c;
  c.Name = name;
  c.Type = "modbus";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Unit = 1;
  c.PollMS = poll_ms;
  return c;
}

// An S7 connection to 127.0.0.1:port, rack 0.
inline Connection S7To(const std::string& name, int port, int64_t slot, int64_t poll_ms) {
  Connection c;
  c.Name = name;
  c.Type = "s7";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Slot = slot;
  c.PollMS = poll_ms;
  return c;
}

// A Logix connection to 127.0.0.1:port.
inline Connection LogixTo(const std::string& name, int port, int64_t slot, int64_t poll_ms) {
  Connection c = S7To(name, port, slot, poll_ms);
  c.Type = "logix";
  return c;
}

// A point of a named connection (OPC UA node, Logix tag, S7 address).
inline Point Named(const char* node) {
  Point p;
  p.Node = node;
  return p;
}

}  // namespace tallywick::testsupport
