#include "devices/rounds.h"

namespace tallywick {

RoundMaker newRounds(ModbusRoundOptions modbus, S7RoundOptions s7) {
  return [modbus, s7](const Connection& c) -> std::unique_ptr<Round> {
    if (c.Type == "modbus") return newModbusRound(c, modbus);
    if (c.Type == "s7") return newS7Round(c, s7);
    return nullptr;
  };
}

}  // namespace tallywick
