/*
 * Turns a connection, a reader's state, a poll interval and a value into the short texts the setup
 * page shows. The connection text depends on the type: a slot for Logix, a rack and slot for S7, a
 * security mode and user for OPC UA, and a unit for every other type. readerText also says whether
 * the state is fine.
 */
#include "setup_page/describe.h"

#include "core/format.h"
#include "setup_page/helpers.h"

namespace tallywick {
namespace {

// Finds the label of the matching securities() option and strips its " (recommended)" suffix. An
// unknown value comes back unchanged.
std::string securityLabel(const std::string& security) {
  for (const option& o : securities()) {
    if (o.Value != security) continue;
    std::string label = o.Label;
    const std::string_view recommended = " (recommended)";
    if (label.ends_with(recommended)) label.resize(label.size() - recommended.size());
    return label;
  }
  return security;
}

}  // namespace

std::string connectionText(const Connection& c) {
  if (c.Type == "logix") return Sprintf("%s · slot %d", typeName(c.Type), c.Slot);
  if (c.Type == "s7") return Sprintf("%s · rack %d, slot %d", typeName(c.Type), c.Rack, c.Slot);
  if (c.Type == "opcua") {
    return typeName(c.Type) + " · " + securityLabel(c.Security) + " · " +
           (c.User.empty() ? std::string("anonymous") : "user " + c.User);
  }
  return Sprintf("%s · unit %d", typeName(c.Type), c.Unit);
}

std::string connectionAddress(const Connection& c) {
  if (c.Type == "opcua") return c.Endpoint;
  return c.address();
}

// The bool is false only for a reader whose last read failed; it is true when not reading,
// connecting or connected.
std::pair<std::string, bool> readerText(int64_t poll_ms, const ReaderState& s) {
  if (!s.active) return {"Not reading: no machine maps to it yet", true};
  if (s.failedAt != SystemTime{}) {
    return {Sprintf("Can't read since %s: %s. Retrying.", when(s.failedAt), s.lastErr), false};
  }
  if (s.readAt != SystemTime{}) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(s.took).count();
    return {Sprintf("Connected · read in %d ms, every %s", took, pollText(poll_ms)), true};
  }
  return {"Connecting…", true};
}

std::string pollText(int64_t ms) {
  // 1500 gives "1500 ms". Whole seconds such as 60000 are handed to minutes instead.
  if (ms % 1000 != 0) return Sprintf("%d ms", ms);
  return minutes(std::chrono::milliseconds(ms));
}

// A value's text wins over its number. A value that is not OK and has no text shows kNoValue.
std::string valueText(const Value& v) {
  if (!v.Text.empty()) return v.Text;
  if (!v.OK) return kNoValue;
  return NumberText(v.V);
}

}  // namespace tallywick
