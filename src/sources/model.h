// What the agent reads from the plant's devices: the connections, where each
// value lives on a device (Point), and how a machine's or a meter's values
// become a reading (Mapping, MeterMapping). Plain records, kept in
// "sources.json"; nothing here holds run-time state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sources/vocabulary.h"

namespace tallywick {

// A Modbus register area: "holding", "input", "coil" or "discrete".
struct Area {
  std::string value;

  Area() = default;
  Area(std::string v) : value(std::move(v)) {}  // NOLINT: used like the text it is
  Area(const char* v) : value(v) {}             // NOLINT

  bool valid() const;
  // True for the areas that hold bits instead of 16-bit registers.
  bool bits() const;
  // The Modbus read function code; 4 for an unknown area.
  int function() const;
  // The classic register number of `offset` in this area (40001 for holding
  // offset 0; six digits from offset 9999 on).
  int64_t classic(int64_t offset) const;

  bool empty() const { return value.empty(); }
  friend bool operator==(const Area&, const Area&) = default;
};

// How a Modbus value is decoded: "uint16", "int16", "uint32", "int32",
// "float32", "uint64", "int64", "float64" or "bool".
struct DataType {
  std::string value;

  DataType() = default;
  DataType(std::string v) : value(std::move(v)) {}  // NOLINT
  DataType(const char* v) : value(v) {}             // NOLINT

  bool valid() const;
  // Width in 16-bit registers; 1 for an unknown type.
  int words() const;

  bool empty() const { return value.empty(); }
  friend bool operator==(const DataType&, const DataType&) = default;
};

// The address of one value. A Modbus point uses Area, Offset, Type and
// LowFirst; a point of a named connection (OPC UA, Logix, S7) uses Node.
struct Point {
  tallywick::Area Area;
  int64_t Offset = 0;
  DataType Type;
  bool LowFirst = false;  // lowest register holds the least significant word
  std::string Node;       // node id, tag or S7 address

  // How messages and pages name the point: the node text, or the classic
  // Modbus number ("40001").
  std::string String() const;
  // Identifies the point exactly ("node:...", "holding:0:uint16:false").
  std::string key() const;
  // Checks the point for a connection of type `type`; the error's text is
  // shown to the user unchanged.
  Error validate(std::string_view type) const;

  friend bool operator==(const Point&, const Point&) = default;
};

// The poll intervals the checks allow, in milliseconds.
inline constexpr int64_t kMinPollMS = 100;
inline constexpr int64_t kMaxPollMS = 60000;

struct Connection {
  std::string ID;    // "c" and 8 lower-case hex digits, never changes
  std::string Name;  // the user's label
  std::string Type;  // the id of its connection type's row, as the file stores it
  std::string Host;  // Modbus, Logix, S7
  int64_t Port = 0;
  int64_t Unit = 0;  // Modbus unit id
  int64_t Rack = 0;  // S7
  int64_t Slot = 0;  // S7, Logix
  int64_t PollMS = 0;
  std::string Endpoint;    // OPC UA
  std::string Security;    // OPC UA
  std::string User;        // OPC UA
  std::string Password;    // OPC UA, only ever in its protected form
  std::string ServerCert;  // fingerprint of the trusted OPC UA server certificate

  // "host:port" for dialing, with an IPv6 host in square brackets.
  std::string address() const;
  // Checks the record; the error's text is shown to the user unchanged.
  Error validate() const;

  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Rule {
  tallywick::Point Point;
  std::string Test;  // "on", "off", "eq" or "ne"
  double Value = 0;  // compared by "eq" and "ne"
  std::string Status;

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Metric {
  std::string Name;  // the key in the reading
  tallywick::Point Point;
  double Scale = 0;
  double Offset = 0;  // added after scaling

  friend bool operator==(const Metric&, const Metric&) = default;
};

struct Sources;

// What one machine reads and how it becomes a reading.
struct Mapping {
  std::string Connection;   // connection ID
  std::vector<Rule> Rules;  // status rules by priority
  std::string Otherwise;    // status when no rule matches; empty for none
  std::optional<tallywick::Point> Cycles;
  std::optional<tallywick::Point> Bad;
  std::optional<tallywick::Point> Part;
  std::vector<Metric> Metrics;

  // Checks the mapping against the connections of `sources`.
  Error validate(const Sources& sources) const;

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// What one meter reads: its running total and an optional rate.
struct MeterMapping {
  std::string Connection;  // connection ID
  tallywick::Point Total;  // not read when counting from the rate
  double TotalScale = 0;
  std::optional<tallywick::Point> Rate;
  double RateScale = 0;
  int64_t EverySeconds = 0;
  double WrapsAt = 0;  // raw value at which the total starts again from 0; 0 for never
  bool CountFromRate = false;

  friend bool operator==(const MeterMapping&, const MeterMapping&) = default;
};

// The whole of "sources.json".
struct Sources {
  std::vector<Connection> Connections;         // in the order they were added
  std::map<std::string, Mapping> Mappings;     // by machine ID
  std::map<std::string, MeterMapping> Meters;  // by meter ID

  // The connection with that ID, to change in place; nullptr when none.
  tallywick::Connection* connection(std::string_view id);
  const tallywick::Connection* connection(std::string_view id) const;
  // Every point the machine and meter mappings read from connection `id`,
  // duplicates included.
  std::vector<Point> points(std::string_view id) const;
  // The IDs of the machines, then of the meters, that read from `id`.
  std::vector<std::string> usedBy(std::string_view id) const;
  // A deep copy.
  Sources clone() const;

  friend bool operator==(const Sources&, const Sources&) = default;
};

// True for an IP address literal or a plain host name (letters, digits,
// dots and hyphens, starting with a letter or digit, 253 at most).
bool validHost(std::string_view host);

}  // namespace tallywick
