// The words of the sources, each defined once: connection types, Modbus
// register areas, Modbus data types, statuses and rule tests. Everything else
// (model, checks, readers, evaluation, pages) asks these tables; a new
// connection type is one new row plus its own files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/modbus/decode.h"
#include "protocols/modbus/frame.h"

namespace tallywick {

struct Connection;
struct Point;

struct ConnectionType {
  std::string_view id;         // as stored in "sources.json"
  std::string_view label;      // as the pages name it
  std::string_view fieldWord;  // what texts call one of its points
  std::string_view pointHead;  // the column head of a named point
  bool named;                  // points are found by name and may hold text, not by number
  // The key a point's name is read and looked up under (names that differ
  // only in their spelling share one); null when the name is its own key.
  std::string (*nodeKey)(std::string_view);
  // Checks of the type's own connection fields and of its points; null
  // while the type has none of its own.
  Error (*checkConnection)(const Connection&);
  Error (*checkPoint)(const Point&);
};

struct AreaKind {
  std::string_view id;      // "holding"
  std::string_view label;   // "Holding register"
  std::string_view option;  // "Holding register (4xxxx)"
  bool bits;                // holds bits instead of 16-bit registers
  int64_t classicBase;      // of the six-digit classic numbers
  ModbusArea modbus;
};

struct DataTypeKind {
  std::string_view id;     // "uint16"
  std::string_view label;  // "16-bit whole number"
  int words;               // width in 16-bit registers
  bool counter;            // an unsigned whole number: may count
  ModbusType modbus;
};

struct StatusKind {
  std::string_view id;     // "wait"
  std::string_view label;  // "Waiting"
};

struct TestKind {
  std::string_view id;     // "eq"
  std::string_view label;  // "equals"
};

// In the order the pages offer them; lookups give null for an unknown word.
std::span<const ConnectionType> connectionTypes();
const ConnectionType* connectionType(std::string_view id);
std::span<const AreaKind> areaKinds();
const AreaKind* areaKind(std::string_view id);
std::span<const DataTypeKind> dataTypeKinds();
const DataTypeKind* dataTypeKind(std::string_view id);
std::span<const StatusKind> statusKinds();
const StatusKind* statusKind(std::string_view id);
std::span<const TestKind> testKinds();
const TestKind* testKind(std::string_view id);

// The label of a connection type; "Modbus TCP" for a type it does not know.
std::string typeName(std::string_view kind);
// True for the types whose points are found by name.
bool named(std::string_view kind);

// The Modbus checks (the Modbus row's).
Error checkModbusConnection(const Connection& c);
Error checkModbusPoint(const Point& p);
// The Logix checks (the "logix" row's): host, port, slot and poll interval;
// a tag name.
Error validateLogix(const Connection& c);
Error validateTag(const Point& p);

}  // namespace tallywick
