// The Modbus TCP row: points by register area, address and data type.
#include "core/format.h"
#include "devices/rounds.h"
#include "devices/rows.h"
#include "sources/vocabulary.h"

namespace tallywick {
namespace {

// Returns the first failing check: host form, port 1 to 65535, unit id 0 to 255. A unit id of 256
// is refused.
Error checkModbusConnection(const Connection& c) {
  if (!validHost(c.Host)) return Errorf("%q is not an IP address or host name", c.Host);
  if (c.Port < 1 || c.Port > 65535)
    return Error::New("the port must be between 1 and 65535 (Modbus uses 502)");
  if (c.Unit < 0 || c.Unit > 255) return Error::New("the unit id must be between 0 and 255");
  return {};
}

// Refuses node ids, requires an area and a data type, allows only bool on bit areas, then checks
// the address range; the first failure is returned.
Error checkModbusPoint(const Point& p) {
  if (!p.Node.empty()) return Error::New("Modbus values are found by address, not node id or tag");
  if (!p.Area.valid()) return Error::New("pick a register type");
  if (!p.Type.valid()) return Error::New("pick a data type");
  if (p.Area.bits() && p.Type.value != "bool") {
    return Error::New("coils and discrete inputs are on or off: use the on/off data type");
  }
  // The last register read must not lie beyond 65535; Offset is checked
  // first so that the sum cannot overflow.
  if (p.Offset < 0 || p.Offset > 65536 || p.Offset + p.Type.words() > 65536) {
    // Offset 65535 with a two-word type reaches 65537 and is refused; a one-word type at 65535
    // reaches 65536 and passes.
    return Error::New("the address must be between 0 and 65535");
  }
  return {};
}

// A summary such as "Modbus TCP · unit 1".
std::string describe(const Connection& c) { return Sprintf("%s · unit %d", kModbusRow.label, c.Unit); }

// Uses only the Modbus part of the round options.
std::unique_ptr<Round> makeRound(const Connection& c, const RoundOptions& o) {
  return newModbusRound(c, o.modbus);
}

using K = ConnectionField::Kind;
// The form's fields in display order; each points at the Connection member it fills, and Port and
// Unit id carry the message shown when the entry is not a number.
constexpr ConnectionField kFields[] = {
    {K::kText, "Name", "name", 60, "", "", "", &Connection::Name},
    {K::kText, "IP address or host name", "host", 253, "10.0.0.5", "", "", &Connection::Host},
    {K::kNumber, "Port", "port", 0, "", "502", "the port must be a number (Modbus uses 502)", nullptr,
     &Connection::Port},
    {K::kNumber, "Unit id", "unit", 0, "", "1", "the unit id must be a number from 0 to 255", nullptr,
     &Connection::Unit},
    {K::kNumber, "Read every (ms)", "pollMs", 0, "", "1000", kPollNotNumber, nullptr, &Connection::PollMS},
};

}  // namespace

// Unlike the Logix row, it sets no named, nodeKey or listsTags, so those keep their defaults.
// Points are checked by address, and its data page is "registers".
const ConnectionType kModbusRow{
    .id = "modbus",
    .label = "Modbus TCP",
    .article = "a",
    .fieldWord = "address",
    .checkConnection = checkModbusConnection,
    .checkPoint = checkModbusPoint,
    .fields = kFields,
    .help =
        "Modbus TCP uses port 502. The unit id is 1 for most devices; behind a serial gateway it picks "
        "the device.",
    .mappingHelp =
        "Watch a range live on the connection's Read data page and pick the register that changes, "
        "or type it. Addresses count from 0: holding register 40001 is 0.",
    .describe = describe,
    .makeRound = makeRound,
    .page = "registers",
};

}  // namespace tallywick
