/*
 * Decides whether a request reaches the routes. guardRequest checks the single Host header against
 * the listening address's port, then sets the common security headers, then checks each Origin
 * header. For a POST it also compares the body's "csrf" field with the server's token, and
 * plainText writes each refusal.
 */
#include "setup_page/server/guard.h"

#include <httplib.h>
#include <openssl/crypto.h>

namespace tallywick {

std::string portOf(std::string_view addr) {
  // Takes the last colon, so "[::1]:8080" still gives "8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(addr.substr(colon + 1));
}

bool hostAllowed(std::string_view host, std::string_view addr) {
  std::string port = portOf(addr);
  if (port.empty()) return false;
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool originAllowed(std::string_view origin, std::string_view addr) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme) || origin.size() == kScheme.size()) return false;
  return hostAllowed(origin.substr(kScheme.size()), addr);
}

bool tokenMatches(std::string_view posted, std::string_view csrf) {
  // The length of our token is no secret; its bytes are.
  if (posted.size() != csrf.size() || csrf.empty()) return false;
  // CRYPTO_memcmp's running time does not depend on where the bytes differ.
  return CRYPTO_memcmp(posted.data(), csrf.data(), csrf.size()) == 0;
}

void plainText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  // httplib's set_header adds rather than replaces, so the old values are erased first to leave
  // one of each.
  res.headers.erase("Content-Type");
  res.headers.erase("X-Content-Type-Options");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

bool guardRequest(const httplib::Request& req, const Form& form, std::string_view addr, std::string_view csrf,
                  httplib::Response& res) {
  // Two Host headers would let the check and the browser disagree.
  if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"), addr)) {
    plainText(res, 421, kWrongHostText);
    return false;
  }
  res.set_header("Content-Security-Policy", kBaseCSP);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");

  size_t origins = req.get_header_value_count("Origin");
  for (size_t i = 0; i < origins; i++) {
    std::string origin = req.get_header_value("Origin", i);
    // An empty Origin value is let through; only a present, foreign one refuses the request.
    if (!origin.empty() && !originAllowed(origin, addr)) {
      plainText(res, 403, kForbiddenText);
      return false;
    }
  }

  if (req.method == "POST") {
    // Only the body is looked at, so a token in the URL query never counts.
    auto posted = form.post.Find("csrf");
    if (!posted || !tokenMatches(*posted, csrf)) {
      plainText(res, 403, kOutOfDateText);
      return false;
    }
  }
  return true;
}

}  // namespace tallywick
