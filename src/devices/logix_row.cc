// The ControlLogix (EtherNet/IP) row: points by tag name.
#include "core/format.h"
#include "core/text.h"
#include "devices/logix_checks.h"
#include "devices/rounds.h"
#include "devices/rows.h"

namespace tallywick {
namespace {

// Logix tag names are the same in any letter case.
std::string lowerKey(std::string_view name) { return AsciiLower(name); }

std::string describe(const Connection& c) { return Sprintf("%s · slot %d", kLogixRow.label, c.Slot); }

std::unique_ptr<Round> makeRound(const Connection& c, const RoundOptions& o) {
  return newLogixRound(c, o.logix);
}

using K = ConnectionField::Kind;
constexpr ConnectionField kFields[] = {
    {K::kText, "Name", "name", 60, "Line 1 PLC", "", "", &Connection::Name},
    {K::kText, "IP address or host name", "host", 253, "10.0.0.5", "", "", &Connection::Host},
    {K::kNumber, "Port", "port", 0, "", "44818", "the port must be a number (EtherNet/IP uses 44818)",
     nullptr, &Connection::Port},
    {K::kNumber, "Slot", "slot", 0, "", "0", "the slot must be a number (CompactLogix is 0)", nullptr,
     &Connection::Slot},
    {K::kNumber, "Read every (ms)", "pollMs", 0, "", "1000", kPollNotNumber, nullptr, &Connection::PollMS},
};

}  // namespace

const ConnectionType kLogixRow{
    .id = "logix",
    .label = "ControlLogix",
    .article = "a",
    .fieldWord = "tag",
    .pointHead = "Tag",
    .pointHint = "tag name",
    .named = true,
    .nodeKey = lowerKey,
    .checkConnection = validateLogix,
    .checkPoint = validateTag,
    .fields = kFields,
    .help =
        "The IP address is the controller's own Ethernet port or the Ethernet module in its chassis. The "
        "slot counts from 0 on the left (CompactLogix is always 0). EtherNet/IP uses port 44818. Tags "
        "whose External Access is None cannot be read.",
    .mappingHelp =
        "Use Find to search the controller's tags, or type a tag with members and elements like "
        "Line1.Count or Counts[2], also listed on the connection's tag list.",
    .describe = describe,
    .makeRound = makeRound,
    .page = "tags",
    .listsTags = true,
};

}  // namespace tallywick
