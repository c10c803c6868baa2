/*
 * Looks up each connection's type row and returns its round, or nullptr when the type is unknown
 * or has no round maker; the options are captured by copy.
 */
#include "devices/rounds.h"

#include "sources/connection_type.h"

namespace tallywick {

RoundMaker newRounds(RoundOptions o) {
  return [o](const Connection& c) -> std::unique_ptr<Round> {
    const ConnectionType* t = connectionType(c.Type);
    return t && t->makeRound ? t->makeRound(c, o) : nullptr;
  };
}

}  // namespace tallywick
