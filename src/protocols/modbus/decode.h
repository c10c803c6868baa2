// Turning the registers of one Modbus point into a number.
#pragma once

#include <cstdint>
#include <span>

namespace tallywick {

// How a point's registers are read. The poll reader maps its data types onto
// these; a type it does not know maps to kUint64, which reads whatever
// registers it is given as one unsigned number.
enum class ModbusType { kUint16, kInt16, kUint32, kInt32, kFloat32, kUint64, kInt64, kFloat64, kBool };

// The number held by `registers` (given in address order). With `lowFirst`
// the lowest address holds the least significant word. 64-bit integers
// beyond 2^53 lose their lowest bits in the double. Missing registers read
// as 0.
double decode(ModbusType type, std::span<const uint16_t> registers, bool lowFirst);

}  // namespace tallywick
