#include "devices/rounds.h"

namespace tallywick {

RoundMaker newRounds(RoundOptions o) {
  return [o](const Connection& c) -> std::unique_ptr<Round> {
    if (c.Type == "modbus") return newModbusRound(c, o.modbus);
    if (c.Type == "s7") return newS7Round(c, o.s7);
    if (c.Type == "logix") return newLogixRound(c, o.logix);
    return nullptr;
  };
}

}  // namespace tallywick
