#include "sources/vocabulary.h"

#include <algorithm>

#include "core/text.h"
#include "sources/s7_address.h"

namespace tallywick {
namespace {

// Logix tag names are the same in any letter case.
std::string lowerKey(std::string_view name) { return AsciiLower(name); }

constexpr ConnectionType kConnectionTypes[] = {
    {"modbus", "Modbus TCP", "address", "", false, nullptr, checkModbusConnection, checkModbusPoint},
    {"opcua", "OPC UA", "node id", "Node id", true, nullptr, nullptr, nullptr},
    {"logix", "ControlLogix", "tag", "Tag", true, lowerKey, validateLogix, validateTag},
    {"s7", "Siemens S7", "address", "Address", true, s7Key, checkS7Connection, checkS7Point},
};

constexpr AreaKind kAreas[] = {
    {"holding", "Holding register", "Holding register (4xxxx)", false, 400000, ModbusArea::kHolding},
    {"input", "Input register", "Input register (3xxxx)", false, 300000, ModbusArea::kInput},
    {"coil", "Coil", "Coil (0xxxx)", true, 0, ModbusArea::kCoil},
    {"discrete", "Discrete input", "Discrete input (1xxxx)", true, 100000, ModbusArea::kDiscrete},
};

constexpr DataTypeKind kDataTypes[] = {
    {"uint16", "16-bit whole number", 1, true, ModbusType::kUint16},
    {"int16", "16-bit signed", 1, false, ModbusType::kInt16},
    {"uint32", "32-bit whole number", 2, true, ModbusType::kUint32},
    {"int32", "32-bit signed", 2, false, ModbusType::kInt32},
    {"float32", "32-bit decimal (float)", 2, false, ModbusType::kFloat32},
    {"uint64", "64-bit whole number", 4, true, ModbusType::kUint64},
    {"int64", "64-bit signed", 4, false, ModbusType::kInt64},
    {"float64", "64-bit decimal (double)", 4, false, ModbusType::kFloat64},
    {"bool", "On/off", 1, false, ModbusType::kBool},
};

constexpr StatusKind kStatuses[] = {{"run", "Run"},     {"idle", "Idle"},    {"down", "Down"},
                                    {"setup", "Setup"}, {"wait", "Waiting"}, {"off", "Off"}};

constexpr TestKind kTests[] = {
    {"on", "is on (not 0)"}, {"off", "is off (0)"}, {"eq", "equals"}, {"ne", "does not equal"}};

template <class T>
const T* find(std::span<const T> table, std::string_view id) {
  auto it = std::find_if(table.begin(), table.end(), [&](const T& row) { return row.id == id; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::span<const ConnectionType> connectionTypes() { return kConnectionTypes; }
const ConnectionType* connectionType(std::string_view id) { return find(connectionTypes(), id); }
std::span<const AreaKind> areaKinds() { return kAreas; }
const AreaKind* areaKind(std::string_view id) { return find(areaKinds(), id); }
std::span<const DataTypeKind> dataTypeKinds() { return kDataTypes; }
const DataTypeKind* dataTypeKind(std::string_view id) { return find(dataTypeKinds(), id); }
std::span<const StatusKind> statusKinds() { return kStatuses; }
const StatusKind* statusKind(std::string_view id) { return find(statusKinds(), id); }
std::span<const TestKind> testKinds() { return kTests; }
const TestKind* testKind(std::string_view id) { return find(testKinds(), id); }

std::string typeName(std::string_view kind) {
  const ConnectionType* t = connectionType(kind);
  return std::string(t ? t->label : kConnectionTypes[0].label);
}

bool named(std::string_view kind) {
  const ConnectionType* t = connectionType(kind);
  return t && t->named;
}

}  // namespace tallywick
