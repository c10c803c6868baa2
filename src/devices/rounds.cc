#include "devices/rounds.h"

namespace tallywick {

RoundMaker newRounds(ModbusRoundOptions modbus, LogixRoundOptions logix) {
  return [modbus, logix](const Connection& c) -> std::unique_ptr<Round> {
    if (c.Type == "modbus") return newModbusRound(c, modbus);
    if (c.Type == "logix") return newLogixRound(c, logix);
    return nullptr;
  };
}

}  // namespace tallywick
