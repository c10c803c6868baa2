/*
 * Builds the describing texts that the connection, mapping and meter pages share. It looks up the
 * connection's type and uses that type's describe and address hooks when they are set. When a hook
 * is not set, it falls back to the type's label or the connection's own address.
 */
#include "setup_page/html/describe.h"

#include "core/format.h"
#include "setup_page/html/helpers.h"
#include "sources/connection_type.h"

namespace tallywick {
std::string connectionText(const Connection& c) {
  const ConnectionType& t = connectionTypeOrFirst(c.Type);
  return t.describe ? t.describe(c) : std::string(t.label);
}

std::string connectionAddress(const Connection& c) {
  const ConnectionType& t = connectionTypeOrFirst(c.Type);
  return t.address ? t.address(c) : c.address();
}

std::pair<std::string, bool> readerText(int64_t poll_ms, const ReaderState& s) {
  // Checked in order: an inactive reader first, then a recorded failure even if an older read
  // succeeded, then a past read; with none of these it is still connecting. Only the failure is
  // marked not good.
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
  // Example: 250 gives "250 ms", 1500 gives "1500 ms" because it is not a whole second, and 90000
  // gives "1 min 30 s".
  if (ms % 1000 != 0) return Sprintf("%d ms", ms);
  return minutes(std::chrono::milliseconds(ms));
}

std::string valueText(const Value& v) {
  // A value's own text wins even when the read failed.
  if (!v.Text.empty()) return v.Text;
  if (!v.OK) return kNoValue;
  return NumberText(v.V);
}

}  // namespace tallywick
