// The frame of the setup page that does not depend on the agent: the listen
// address, the form token, the closed signal, the routes behind the guard,
// and the HTTP server built around them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "setup_page/server/peer_watch.h"
#include "setup_page/server/router.h"
#include "setup_page/server/stream_limit.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tallywick {

// Threads serving requests at most: enough for a person with several tabs
// open. They are started as requests come and end when idle.
// Every open live stream holds one for as long as its page is open, and a
// browser keeps a few more connections alive between requests.
inline constexpr size_t kSetupThreads = 24;
// Live streams open at once; the threads left over serve the pages, so a
// page still loads however many streams are asked for.
inline constexpr size_t kMostLiveStreams = 16;

class SetupSite {
 public:
  // addr is the listen address ("127.0.0.1:47100"); the token is made here,
  // once per process.
  explicit SetupSite(std::string addr);
  SetupSite(std::string addr, std::string csrf);
  SetupSite(const SetupSite&) = delete;
  SetupSite& operator=(const SetupSite&) = delete;

  const std::string& addr() const { return addr_; }
  const std::string& csrf() const { return csrf_; }
  // Add every route before serving.
  Router& routes() { return routes_; }
  // Cancelled by Close; live streams and page requests end with it.
  const Context& closed() const { return closed_; }
  const StreamLimit& streams() const { return streams_; }
  // Ends every open live stream; later calls do nothing.
  void Close();

  // The guard, then the route table. Handlers get the request's own
  // context: it ends when the site closes or the browser goes away.
  void Handle(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::string addr_;
  std::string csrf_;
  Router routes_;
  Context closed_;
  std::once_flag close_once_;
  // Both are safe to use from any request thread.
  mutable StreamLimit streams_{kMostLiveStreams};
  PeerWatch peers_;
};

// The HTTP server of the setup page: every request goes to site.Handle; a
// 5-second limit for reading a request and no limit on how long an answer
// may stream. The site must outlive the server.
std::unique_ptr<httplib::Server> newSetupServer(const SetupSite& site);
// The same server around any handler (tests bind port 0 before the site
// that needs the port exists).
std::unique_ptr<httplib::Server> newSetupServer(
    std::function<void(const httplib::Request&, httplib::Response&)> handler);

// Stops the server after closing the site, so that open live streams end
// at once instead of holding the shutdown up.
void stopSetupServer(httplib::Server& server, SetupSite& site);

}  // namespace tallywick
