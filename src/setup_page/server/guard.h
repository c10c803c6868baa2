// The request guard of the setup page: it keeps the pages to the local user
// (Host check, against DNS rebinding) and to pages the agent itself served
// (Origin check and the form token, against cross-site requests).
#pragma once

#include <string>
#include <string_view>

#include "setup_page/server/form.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tallywick {

inline constexpr char kWrongHostText[] = "Open this page as http://localhost on the device itself.";
inline constexpr char kForbiddenText[] = "Forbidden";
inline constexpr char kOutOfDateText[] = "This page is out of date. Go back and reload it.";

// The policy of every answer but full pages (they carry a script nonce).
inline constexpr char kBaseCSP[] =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// The port of a "host:port" address, or "" when it has none.
std::string portOf(std::string_view addr);

// True when host is "127.0.0.1:" or "localhost:" and the port of addr.
bool hostAllowed(std::string_view host, std::string_view addr);

// True when origin is "http://" and an allowed host.
bool originAllowed(std::string_view origin, std::string_view addr);

// Compares a posted token with ours in constant time.
bool tokenMatches(std::string_view posted, std::string_view csrf);

// Writes a plain-text answer the usual way: the text and a line break.
void plainText(httplib::Response& res, int status, std::string_view text);

// Runs the guard. True when the request may go on to the routes (the
// security headers are then set on res); false when it was refused and res
// holds the refusal.
bool guardRequest(const httplib::Request& req, const Form& form, std::string_view addr, std::string_view csrf,
                  httplib::Response& res);

}  // namespace tallywick
