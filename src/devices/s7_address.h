// S7 addresses as the PLC's engineering tool writes them (DB10.DBW4, MW20,
// I0.3, DB10.REAL8), their canonical text, the checks of an S7 connection
// and point, and the grouping of read items into requests that fit the
// negotiated PDU.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocols/s7/frame.h"
#include "sources/model.h"

namespace tallywick {

// An S7 data type: its name and the number of bytes read for it (0 for
// BOOL, which reads one bit).
struct s7Type {
  std::string Name;
  int Size = 0;
  friend bool operator==(const s7Type&, const s7Type&) = default;
};

// The type of that name ("INT", "REAL", ...), or nullptr.
const s7Type* findS7Type(std::string_view name);

struct s7Addr {
  uint8_t Area = s7::kAreaDB;  // one of the s7::kArea... codes
  int DB = 0;                  // 1 to 65535 for a data block, else 0
  int Byte = 0;
  int Bit = 0;  // BOOL only
  s7Type Type;
  bool Letter = false;  // the type was written as X, B, W or D

  // The canonical text: DB10.DBW4, DB10.REAL8, DB10.DBX0.1, MW20, M20.0, I0.3.
  std::string String() const;
  // The read item for this address: one bit for a BOOL, the string's
  // 2-byte header for a STRING, else the type's bytes.
  s7::ReadItem item() const;
};

// Parses an address; the error's text quotes the address as written.
Result<s7Addr> parseS7(std::string_view text);
// The canonical text of an address that parses, else the text unchanged.
std::string s7Key(std::string_view text);

// The checks of an S7 connection and an S7 point; the first failure wins.
Error checkS7Connection(const Connection& c);
Error checkS7Point(const Point& p);

// Groups items, in order, into requests that fit `pdu`: at most 20 items,
// the request and its answer each within the PDU. Every item is in exactly
// one group; a group always takes at least one item.
std::vector<std::vector<s7::ReadItem>> s7Batches(std::span<const s7::ReadItem> items, int pdu);

}  // namespace tallywick
