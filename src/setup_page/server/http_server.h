// httplib's server as the setup page runs it: a request without a body is
// answered by our handler like any other, and a handler can tell whether
// the browser that sent its request is still there.
#pragma once

#include <httplib.h>

#include <functional>

namespace tallywick {

class SetupHttpServer : public httplib::Server {
 public:
  SetupHttpServer();

 private:
  // httplib's own connection loop, with the connection made known to the
  // handler thread (see peerCheck).
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request on a kept-alive connection; false when the
  // connection stays idle for the keep-alive time or the server stops.
  bool waitForRequest(socket_t sock) const;
};

// While a request is being handled on this thread: a check, callable from
// any thread until the handler returns, that is false once the browser has
// closed the connection. Empty when the request did not come through a
// SetupHttpServer.
std::function<bool()> peerCheck();

}  // namespace tallywick
