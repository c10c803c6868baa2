#include "setup_page/server/http_server.h"

#include <chrono>

namespace tallywick {
namespace {

// How long one look for the next request on an idle connection waits, so
// that a stopping server is noticed soon.
constexpr long kIdlePollMicros = 50'000;

// The connection of the request this thread is handling.
thread_local socket_t current_sock = INVALID_SOCKET;

class CurrentConnection {
 public:
  explicit CurrentConnection(socket_t sock) { current_sock = sock; }
  ~CurrentConnection() { current_sock = INVALID_SOCKET; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;
};

// Runs fn on a throw-away stream over sock with the given time limits; the
// stream reads nothing ahead, so no request bytes are lost.
bool onStream(socket_t sock, time_t sec, time_t usec, bool (*fn)(httplib::Stream&)) {
  return httplib::detail::process_client_socket(sock, sec, usec, sec, usec, fn);
}

bool hasBodyMethod(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

SetupHttpServer::SetupHttpServer() {
  // A request with neither Content-Length nor Transfer-Encoding has an empty
  // body (RFC 9112, 6.3), but httplib would wait for the body until its
  // read limit and then answer 400 itself, past the guard. Saying so makes
  // it read nothing and hand the request to our handler.
  set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (hasBodyMethod(req.method) && !req.has_header("Content-Length") &&
        !req.has_header("Transfer-Encoding")) {
      // httplib hands its own mutable request over as const.
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

bool SetupHttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && waitForRequest(sock); left--) {
    bool closed = false;
    ok = httplib::detail::process_client_socket(sock, read_timeout_sec_, read_timeout_usec_,
                                                write_timeout_sec_, write_timeout_usec_,
                                                [&](httplib::Stream& strm) {
                                                  CurrentConnection here(sock);
                                                  return process_request(strm, left == 1, closed, nullptr);
                                                });
    if (!ok || closed) break;
  }
  httplib::detail::close_socket(sock);
  return ok;
}

bool SetupHttpServer::waitForRequest(socket_t sock) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    if (onStream(sock, 0, kIdlePollMicros, [](httplib::Stream& s) { return s.is_readable(); })) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return false;
}

std::function<bool()> peerCheck() {
  if (current_sock == INVALID_SOCKET) return nullptr;
  const socket_t sock = current_sock;
  // Writable and not at end of input: a browser that went away has closed
  // its side, which shows as end of input. Zero limits: never waits.
  return [sock] { return onStream(sock, 0, 0, [](httplib::Stream& s) { return s.is_writable(); }); };
}

}  // namespace tallywick
