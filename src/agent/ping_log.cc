/*
 * Builds texts for the ping log. shorten counts code points with NextCodePoint rather than bytes,
 * and pingLogLine formats one ping's outcome, status and timing as a single line.
 */
#include "agent/ping_log.h"

#include "core/format.h"
#include "core/text.h"
#include "core/utf8.h"
#include "link/client.h"

namespace tallywick {
namespace {

// Byte offsets of the first `n` code points' end.
size_t CodePointsPrefix(std::string_view s, size_t n, size_t* counted) {
  size_t i = 0, count = 0;
  // Stops early at the end of s, so counted can be less than n.
  while (i < s.size() && count < n) {
    i = NextCodePoint(s, i);
    count++;
  }
  if (counted) *counted = count;
  return i;
}

}  // namespace

std::string shorten(std::string_view text, size_t count) {
  text = TrimSpace(text);
  size_t total = 0;
  CodePointsPrefix(text, std::string_view::npos, &total);
  // With count 4, "abcdef" (6 code points) keeps "abc" plus the ending character, 4 in all.
  if (total <= count) return std::string(text);
  if (count == 0) return "";
  std::string_view head = text.substr(0, CodePointsPrefix(text, count - 1, nullptr));
  // The head is trimmed again so no space comes before the ending character.
  return std::string(TrimSpace(head)) + "\xE2\x80\xA6";
}

std::string pingLogLine(const std::string& machine, std::chrono::nanoseconds took,
                        const std::string& request_id, const Error& err) {
  std::string result = "ok";
  if (err) {
    const HTTPError* h = err.As<HTTPError>();
    // An HTTP failure shows its status number; any other error shows as "error".
    result = h ? std::to_string(h->Status) : "error";
  }
  std::string line = Sprintf("ping machine=%q result=%s ms=%d", machine, result,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  if (!request_id.empty()) line += Sprintf(" request=%s", request_id);
  if (err) line += Sprintf(" error=%q", err.text());
  return line;
}

}  // namespace tallywick
