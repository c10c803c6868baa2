/*
 * Registers the four built-in rows with the connection-type registry, in the order listed.
 */
#include "devices/rows.h"

namespace tallywick {

void registerBuiltInConnectionTypes() {
  for (const ConnectionType* row : {&kModbusRow, &kOpcuaRow, &kLogixRow, &kS7Row})
    registerConnectionType(*row);
}

}  // namespace tallywick
