/*
 * Holds the system-independent pieces of a TCP connection: the two fixed errors callers compare
 * against, address splitting for dialling, and turning a deadline into a poll timeout.
 */
#include "platform/tcp_helpers.h"

#include <chrono>

#include "core/error.h"
#include "platform/tcp_conn.h"

namespace tallywick {

const Error& ErrIOTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

const Error& ErrPeerClosed() {
  static const Error e = Error::New("connection closed by peer");
  return e;
}

bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // Splits at the last colon, so a bracketed IPv6 host keeps its own colons: "[::1]:502" gives
  // host "::1" and port "502", while "::1:502" is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  return true;
}

int PollTimeout(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounding up means 1.2 ms left gives 2, not 1; 90 s left gives the 60000 cap.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace tallywick
