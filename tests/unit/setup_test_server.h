// A real setup-page server on 127.0.0.1 (port chosen by the system) for the
// setup page's tests, with the site's routes added by the test.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "setup_page/server/site.h"

namespace tallywick::testsupport {

inline constexpr char kTestToken[] = "00112233445566778899aabbccddeeff";

class SetupTestServer {
 public:
  SetupTestServer() {
    server_ = newSetupServer(
        [this](const httplib::Request& req, httplib::Response& res) { site_->Handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    site_ = std::make_unique<SetupSite>("127.0.0.1:" + std::to_string(port_), kTestToken);
  }
  ~SetupTestServer() { Stop(); }
  // Ends every request and live stream, as the agent's shutdown does before
  // the agent goes. Safe to call more than once.
  void Stop() {
    if (listening_.joinable()) {
      stopSetupServer(*server_, *site_);
      listening_.join();
    }
  }

  // Add routes first, then start.
  SetupSite& site() { return *site_; }
  void Start() {
    // The socket already listens; connections wait until the loop accepts.
    listening_ = std::thread([this] { server_->listen_after_bind(); });
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<SetupSite> site_;
  int port_ = 0;
  std::thread listening_;
};

}  // namespace tallywick::testsupport
