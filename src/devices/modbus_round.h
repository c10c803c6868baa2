// The Modbus TCP part of a reader round: the planned requests, one after
// the other on one kept connection.
#pragma once

#include <memory>

#include "protocols/modbus/client.h"
#include "sources/round.h"

namespace tallywick {

struct ModbusRoundOptions {
  Duration clientTimeout = std::chrono::seconds(3);  // connect and answer, per request
  Duration requestLimit = std::chrono::seconds(5);   // one request within the round
  ModbusDial dial = DialTCP;
};

std::unique_ptr<Round> newModbusRound(const Connection& c, const ModbusRoundOptions& options = {});

// Exceptions 10 and 11 come from a gateway whose serial device is off or
// unplugged: nothing is known about the machine, so the round fails. Any
// other exception refuses only the addresses asked for.
bool gatewayLostDevice(const Error& err);

// A failed link in plain words, as the other protocols explain theirs:
// refused, no answer, an answer that never came, a dropped connection.
// Other errors, an exception answer among them, are given as they are.
Error modbusLinkError(const Error& err, const std::string& address);

}  // namespace tallywick
