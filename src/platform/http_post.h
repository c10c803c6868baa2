// One HTTP POST bound to a Context (libcurl on Linux, WinHTTP on Windows): the service client's only
// contact with the network. Kept apart so the client itself stays about the
// service's records and rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tallywick {

struct HttpPostRequest {
  std::string url;
  // Header lines as name and value, sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
  // The limit of the whole exchange, from connecting to the last body byte;
  // the context's deadline can only shorten it.
  Duration timeout = std::chrono::seconds(15);
  // Bytes of the answer's body kept; the rest is never read.
  size_t max_body = 65536;
};

struct HttpAnswer {
  int status = 0;
  std::string request_id;  // the "X-Request-Id" header, or empty
  std::string body;        // at most max_body bytes
  bool cut = false;        // the body was longer than max_body
};

// Sends the request and reads the answer. Redirects are not followed, TLS
// certificates are checked against the system's store, and plain http is
// refused unless the host is "localhost" or "127.0.0.1". A failure without
// an answer reads "Post \"URL\": reason"; a cancelled or expired context is
// wrapped so that Is(ErrCanceled()) or Is(ErrDeadlineExceeded()) holds.
Result<HttpAnswer> HttpPost(const Context& ctx, const HttpPostRequest& req);

}  // namespace tallywick
