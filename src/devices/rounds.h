// The rounds' settings and the maker the readers use: it asks the row of a
// connection's type for its round. A type whose row has no round is read by
// none: its reader says that this version can't read it yet.
#pragma once

#include "devices/logix_round.h"
#include "devices/modbus_round.h"
#include "devices/opcua_round.h"
#include "devices/s7_round.h"
#include "sources/round.h"

namespace tallywick {

struct RoundOptions {
  ModbusRoundOptions modbus;
  S7RoundOptions s7;
  LogixRoundOptions logix;
  OpcuaRoundOptions opcua;
};

RoundMaker newRounds(RoundOptions options = {});

}  // namespace tallywick
