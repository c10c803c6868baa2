/*
 * Parses a service address by hand into scheme, host, hostname and path, and decides which parsed
 * addresses requests may use. ParseServerUrl rejects control bytes first, then splits off the
 * scheme, the authority and the path, and refuses queries, fragments and user information.
 * IsLocalServerName and SchemeAllowed judge only the parsed fields, so a caller parses before it
 * checks the scheme.
 */
#include "core/server_url.h"

#include <cctype>
#include <cstring>

namespace tallywick {
namespace {

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool ValidHostChars(std::string_view host) {
  for (unsigned char c : host) {
    if (std::isalnum(c)) continue;
    // The zero test comes first because strchr finds the string's own terminator for a zero byte
    // and would accept it.
    if (c == 0 || std::strchr("-._~!$&'()*+,;=:[]%", c) == nullptr) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<ServerUrl> ParseServerUrl(std::string_view s) {
  if (HasControl(s)) return std::nullopt;
  size_t colon = s.find(':');
  // The scheme must start with a letter; its later characters may also be digits, '+', '-' or '.',
  // as the loop below requires.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  ServerUrl u;
  u.scheme = std::string(s.substr(0, colon));
  for (char& c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (host.empty() || host.find('@') != std::string_view::npos || !ValidHostChars(host)) return std::nullopt;

  // Split off the port; a bracketed IPv6 literal keeps its colons.
  std::string_view name = host;
  size_t port_colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // Example: in "[::1]:8080" the last ':' comes after ']', so the port "8080" splits off; in
  // "[::1]" the last ':' lies inside the brackets and nothing splits.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    name = host.substr(0, port_colon);
    if (!AllDigits(host.substr(port_colon + 1))) return std::nullopt;
  }
  // The brackets come off only after the port is gone, so hostname "::1" is what IsLocalServerName
  // compares.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return std::nullopt;
  u.host = std::string(host);
  u.hostname = std::string(name);
  return u;
}

bool IsLocalServerName(std::string_view hostname) {
  return hostname == "localhost" || hostname == "127.0.0.1";
}

bool SchemeAllowed(const ServerUrl& url) {
  return url.scheme == "https" || (url.scheme == "http" && IsLocalServerName(url.hostname));
}

}  // namespace tallywick
