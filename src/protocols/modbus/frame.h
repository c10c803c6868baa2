// Modbus TCP frames: the read request we send and the answers we accept.
// Pure byte handling, kept apart from the socket so it can be fuzzed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace tallywick {

// The register areas a Modbus device has, with their read functions.
enum class ModbusArea { kCoil, kDiscrete, kInput, kHolding };

// "coil", "discrete", "input", "holding".
const char* AreaText(ModbusArea area);
// 1 for coils, 2 for discrete inputs, 3 for holding and 4 for input registers.
uint8_t ReadFunction(ModbusArea area);

// An exception answer of the device. The poll reader tells it apart from
// every other failure: it is about particular addresses, not the link.
struct ModbusError : ErrorDetail {
  uint8_t Function = 0;  // function code of the request
  uint8_t Code = 0;      // exception code of the answer
};

// What the user reads for an exception code.
std::string ModbusExceptionDescription(uint8_t code);
// An error with a ModbusError detail and the text "%s (Modbus exception %d)".
Error NewModbusError(uint8_t function, uint8_t code);

const Error& ErrNotModbusTCP();    // "modbus: the answer is not Modbus TCP"
const Error& ErrAnswerMismatch();  // "modbus: the answer doesn't match the request"

constexpr size_t kRequestSize = 12;
constexpr size_t kHeaderSize = 7;

std::array<uint8_t, kRequestSize> BuildReadRequest(uint16_t txID, uint8_t unit, uint8_t function,
                                                   uint16_t address, uint16_t quantity);

// The fixed part of an answer; `length` counts the unit id and what follows.
struct AnswerHeader {
  uint16_t txID = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;
  uint8_t unit = 0;
};

AnswerHeader ParseAnswerHeader(std::span<const uint8_t, kHeaderSize> bytes);

// The outcome of reading one answer. `keep` tells whether the connection is
// still in step with the device and may be used for the next request.
struct AnswerOutcome {
  Error err;
  std::vector<uint8_t> data;  // the data bytes of a normal answer
  bool keep = false;
};

// Reads answers through `readFull` (fills the whole span or fails) until the
// one for `txID` arrives, skipping answers to earlier requests, and checks it
// against the request's function code. An I/O error ends the reading; the
// deadline of the underlying reads bounds how long stale answers are skipped.
AnswerOutcome ReadAnswer(const std::function<Error(std::span<uint8_t>)>& readFull, uint16_t txID,
                         uint8_t function);

// `count` registers, big-endian, from exactly 2 * count data bytes.
Result<std::vector<uint16_t>> RegistersFromData(std::span<const uint8_t> data, int count);
// `count` bits, least significant bit first in each byte; extra bytes are ignored.
Result<std::vector<bool>> BitsFromData(std::span<const uint8_t> data, int count);

}  // namespace tallywick
