// What an S7 read means to the user: each address's bytes as a value, and
// the PLC's refusals and failures explained with what to do about them.
#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "protocols/s7/frame.h"
#include "sources/model.h"
#include "devices/s7_address.h"
#include "sources/value.h"

namespace tallywick {

// The value of an address from its bytes (big-endian; one byte for a BOOL).
Value s7Value(const s7Addr& addr, std::span<const uint8_t> bytes);
// Bytes as Latin-1 characters, in UTF-8, keeping only printable ones.
std::string s7Text(std::span<const uint8_t> bytes);
// The explanation of one item the PLC refused.
std::string s7Refused(const s7::ItemResult& item);
// The failure of a round whose read request failed as a whole.
Error s7ReadError(const Error& err);
// The failure of a round that could not open its session.
Error s7ConnError(const Error& err, const Connection& c);

}  // namespace tallywick
