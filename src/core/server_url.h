// The service's address: one parser and one rule for it, shared by the
// settings check and the HTTP client, so the two can never disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallywick {

// "scheme://host[:port][/path]" taken apart.
struct ServerUrl {
  std::string scheme;    // lower case
  std::string host;      // as written, with its port: "127.0.0.1:8080", "[::1]:8080"
  std::string hostname;  // without port and brackets: "127.0.0.1", "::1"
  std::string path;      // empty, or from the first "/" on
};

// Takes an address apart. Nothing for text that is no such address: no
// "scheme://", an empty host, user information, a query or a fragment, a
// port that is not digits, control characters.
std::optional<ServerUrl> ParseServerUrl(std::string_view text);

// True for the names of this computer that may be reached over plain http:
// exactly "localhost" and "127.0.0.1".
bool IsLocalServerName(std::string_view hostname);

// The rule for every request to the service: https, or plain http to this
// computer only, where nothing travels over a network.
bool SchemeAllowed(const ServerUrl& url);

}  // namespace tallywick
