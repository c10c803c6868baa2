// A connection type that only the tests know: a row and a round of its own,
// registered by the test that uses it. It shows that a new type needs no
// file of src/ to know it.
#pragma once

#include "sources/connection_type.h"

namespace tallywick::testsupport {

// "sig.N" reads as N * 10; points are saved in lower case.
extern const ConnectionType kSignalRow;

// Registers the row for as long as it lives.
struct SignalTypeRegistered {
  SignalTypeRegistered() { registerConnectionType(kSignalRow); }
  ~SignalTypeRegistered() { unregisterConnectionType(kSignalRow.id); }
  SignalTypeRegistered(const SignalTypeRegistered&) = delete;
  SignalTypeRegistered& operator=(const SignalTypeRegistered&) = delete;
};

}  // namespace tallywick::testsupport
