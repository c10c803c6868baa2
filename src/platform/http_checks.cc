/*
 * Pre-send checks shared by every HttpPost implementation: header value and name tests, the scheme
 * and locality of the address, and the time limit of one exchange, taken from the request's
 * timeout and the context's deadline. CheckAddress and LimitFor label their failures with the
 * quoted URL.
 */
#include "platform/http_checks.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "core/server_url.h"

namespace tallywick {

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes 0x00–0x1f other than tab, and DEL, are rejected; bytes from 0x80 up pass, so UTF-8
    // values are allowed.
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string SecondsText(Duration d) { return NumberText(std::chrono::duration<double>(d).count()) + "s"; }

Result<bool> CheckAddress(const std::string& url) {
  auto parsed = ParseServerUrl(url);
  if (!parsed) return Errorf("Post %q: malformed address", url);
  if (!SchemeAllowed(*parsed)) {
    return Errorf("Post %q: only https:// is allowed (http:// only for localhost)", url);
  }
  return IsLocalServerName(parsed->hostname);
}

Result<TimeLimit> LimitFor(const Context& ctx, const HttpPostRequest& req) {
  if (Error e = ctx.Err()) return Errorf("Post %q: %w", req.url, e);
  TimeLimit t{req.timeout};
  if (auto deadline = ctx.Deadline()) {
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Errorf("Post %q: %w", req.url, ErrDeadlineExceeded());
    // With a 15 s timeout and 4 s left this gives {4 s, true}; with 20 s left the request's 15 s
    // stays and set_by_context stays false.
    if (left < t.limit) t = {left, true};
  }
  return t;
}

}  // namespace tallywick
