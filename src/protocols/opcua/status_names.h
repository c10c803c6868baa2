// The symbolic names of OPC UA status codes, for messages.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tallywick::opcua {

// The code's symbolic name ("BadNodeIdUnknown"), looked up by its top 16
// bits; "0x%08X" for a code without a known name.
std::string statusName(uint32_t code);

// True for codes of Good severity (top two bits 00).
inline bool isGood(uint32_t code) { return (code & 0xC0000000) == 0; }
inline bool isUncertain(uint32_t code) { return (code & 0xC0000000) == 0x40000000; }

// An error carrying `code` as its StatusDetail: "<what>: <name>".
Error StatusError(const std::string& what, uint32_t code, Error cause = {});

}  // namespace tallywick::opcua
