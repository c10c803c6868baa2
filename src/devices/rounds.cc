#include "devices/rounds.h"

namespace tallywick {

RoundMaker newRounds(ModbusRoundOptions modbus) {
  return [modbus](const Connection& c) -> std::unique_ptr<Round> {
    if (c.Type == "modbus") return newModbusRound(c, modbus);
    return nullptr;
  };
}

}  // namespace tallywick
