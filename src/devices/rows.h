// The connection types this build knows, one row each, beside their rounds.
#pragma once

#include "sources/connection_type.h"

namespace tallywick {

extern const ConnectionType kModbusRow;
extern const ConnectionType kOpcuaRow;
extern const ConnectionType kLogixRow;
extern const ConnectionType kS7Row;

// Registers the rows above, in the order the pages offer them (the first is
// the one an unknown type is treated as). Called once as the program starts
// (register_rows.cc); calling it again changes nothing.
void registerBuiltInConnectionTypes();

}  // namespace tallywick
