// The Siemens S7 row: points by address as the PLC's engineering tool
// writes them.
#include "core/format.h"
#include "devices/rounds.h"
#include "devices/rows.h"
#include "devices/s7_address.h"

namespace tallywick {
namespace {

// The list line for a connection, such as "Siemens S7 · rack 0, slot 1".
std::string describe(const Connection& c) {
  return Sprintf("%s · rack %d, slot %d", kS7Row.label, c.Rack, c.Slot);
}

// Hands the S7 part of the shared RoundOptions to the S7 round.
std::unique_ptr<Round> makeRound(const Connection& c, const RoundOptions& o) { return newS7Round(c, o.s7); }

using K = ConnectionField::Kind;
// Text fields carry a maximum length and a placeholder and point at a string member; number fields
// carry a default and the message for text that isn't a number, with nullptr in the string slot
// and the numeric member after it.
constexpr ConnectionField kFields[] = {
    {K::kText, "Name", "name", 60, "", "", "", &Connection::Name},
    {K::kText, "IP address or host name", "host", 253, "10.0.0.5", "", "", &Connection::Host},
    {K::kNumber, "Port", "port", 0, "", "102", "the port must be a number (S7 uses 102)", nullptr,
     &Connection::Port},
    {K::kNumber, "Rack", "rack", 0, "", "0", "the rack must be a number (almost always 0)", nullptr,
     &Connection::Rack},
    {K::kNumber, "Slot", "slot", 0, "", "1", "the slot must be a number (S7-1200 and S7-1500 use 1)", nullptr,
     &Connection::Slot},
    {K::kNumber, "Read every (ms)", "pollMs", 0, "", "1000", kPollNotNumber, nullptr, &Connection::PollMS},
};

}  // namespace

// nodeKey and canonical both use s7Key, so live values are keyed and points stored under the
// canonical address; the checks are the parser-based ones from s7_address, and makeRound is what
// newRounds calls for this type.
const ConnectionType kS7Row{
    .id = "s7",
    .label = "Siemens S7",
    .article = "a",
    .fieldWord = "address",
    .pointHead = "Address",
    .pointHint = "DB10.DBW4",
    .named = true,
    .nodeKey = s7Key,
    // One address written two ways is one point: stored in its key form.
    .canonical = s7Key,
    .checkConnection = checkS7Connection,
    .checkPoint = checkS7Point,
    .fields = kFields,
    .help =
        "For S7-300, S7-400, S7-1200 and S7-1500. Rack is almost always 0; slot is 1 for S7-1200 and "
        "S7-1500, 2 for S7-300 and the CPU's slot on an S7-400. S7 uses port 102. S7-1200 and S7-1500 "
        "first need PUT/GET access permitted and optimized block access switched off in each data block "
        "read, downloaded to the PLC.",
    .mappingHelp =
        "Use Find to try an address with its live value, or type it as TIA Portal shows it: DB10.DINT4 "
        "for a DInt at 4.0, DB10.REAL8, DB10.DBX0.1 for a Bool at 0.1, DB10.STRING20; memory, inputs and "
        "outputs as M20.0, MW20, I0.3, Q1.0; DBW and MW read an INT, DBD and MD a DINT.",
    .describe = describe,
    .makeRound = makeRound,
    .page = "addresses",
};

}  // namespace tallywick
