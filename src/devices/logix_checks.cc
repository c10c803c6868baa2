/*
 * Validates a Logix connection's settings and a point's tag name. Each check returns the first
 * failed rule as a user-facing message, or an empty Error when all pass.
 */
#include "devices/logix_checks.h"

#include <re2/re2.h>

#include "core/format.h"

namespace tallywick {
namespace {

constexpr int64_t kMaxSlot = 16;
constexpr size_t kMaxTagBytes = 200;

// Compiled once on first use. The pattern accepts an optional case-insensitive "Program:<name>."
// scope, identifiers of up to 40 characters that start with a letter or underscore, up to three
// subscripts of one to six digits, and dotted members or one- or two-digit bit numbers.
// "Arr[1,2,3].Len" matches, "Arr[1,2,3,4]" does not.
const RE2& TagPattern() {
  static const RE2 re(
      R"(^(?i:program:[A-Za-z_][A-Za-z0-9_]{0,39}\.)?[A-Za-z_][A-Za-z0-9_]{0,39}(\[\d{1,6}(,\d{1,6}){0,2}\])?)"
      R"((\.([A-Za-z_][A-Za-z0-9_]{0,39}|\d{1,2})(\[\d{1,6}(,\d{1,6}){0,2}\])?)*$)");
  return re;
}

}  // namespace

Error validateLogix(const Connection& c) {
  if (!validHost(c.Host)) return Errorf("%q is not an IP address or host name", c.Host);
  if (c.Port < 1 || c.Port > 65535) return Error::New("the port must be between 1 and 65535 (EtherNet/IP uses 44818)");
  if (c.Slot < 0 || c.Slot > kMaxSlot) return Errorf("the slot must be between 0 and %d (CompactLogix is 0)", kMaxSlot);
  if (c.PollMS < kMinPollMS || c.PollMS > kMaxPollMS) return Error::New("read every 100 ms to 60 s");
  return {};
}

Error validateTag(const Point& p) {
  if (!p.Area.empty() || !p.Type.empty() || p.Offset != 0 || p.LowFirst) {
    return Error::New("ControlLogix values are found by tag name, not address");
  }
  if (p.Node.empty()) return Error::New("give the tag name");
  // The byte cap is tested before the pattern runs.
  if (p.Node.size() > kMaxTagBytes || !RE2::FullMatch(p.Node, TagPattern())) {
    return Errorf("%q is not a tag name; use the name as Studio 5000 shows it, like Line1_Running, Line1.Count or "
                  "Program:MainProgram.Running",
                  p.Node);
  }
  return {};
}

}  // namespace tallywick
