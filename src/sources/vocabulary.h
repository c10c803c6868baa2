// The words of the sources, each defined once: register areas, data types,
// statuses and rule tests. Everything else (model, checks, readers,
// evaluation, pages) asks these tables. Connection types are rows of their
// own (connection_type.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/modbus/decode.h"
#include "protocols/modbus/frame.h"

namespace tallywick {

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
std::span<const AreaKind> areaKinds();
const AreaKind* areaKind(std::string_view id);
std::span<const DataTypeKind> dataTypeKinds();
const DataTypeKind* dataTypeKind(std::string_view id);
std::span<const StatusKind> statusKinds();
const StatusKind* statusKind(std::string_view id);
std::span<const TestKind> testKinds();
const TestKind* testKind(std::string_view id);

}  // namespace tallywick
