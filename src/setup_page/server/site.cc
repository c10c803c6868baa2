#include "setup_page/server/site.h"

#include <httplib.h>

#include "setup_page/server/guard.h"
#include "core/random_hex.h"
#include "setup_page/server/http_server.h"
#include "setup_page/server/task_pool.h"
#include "platform/net.h"

namespace tallywick {
namespace {

// Forms are small; this only stops a runaway body from filling memory.
constexpr size_t kMaxBody = 10 << 20;
// Matches every path, also one with a line break decoded into it.
constexpr char kAnyPath[] = "[\\s\\S]*";

}  // namespace

SetupSite::SetupSite(std::string addr) : SetupSite(std::move(addr), randomHex(16)) {}

SetupSite::SetupSite(std::string addr, std::string csrf)
    : addr_(std::move(addr)), csrf_(std::move(csrf)), closed_(Context::Background().WithCancel()) {}

void SetupSite::Close() {
  std::call_once(close_once_, [this] { closed_.Cancel(); });
}

void SetupSite::Handle(const httplib::Request& req, httplib::Response& res) const {
  // httplib would cut our answers to a requested byte range; pages and
  // streams are always sent whole. The request object is httplib's own
  // mutable one, handed to us as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  // A stopping agent takes nothing new: an open page asking whether the
  // agent is back must not take this one's last answers for a yes.
  if (closed_.Done()) {
    res.status = 503;
    res.set_content("The agent is stopping.\n", "text/plain; charset=utf-8");
    return;
  }
  Form form = FormOf(req);
  if (!guardRequest(req, form, addr_, csrf_, res)) return;
  // A live stream goes on after this returns and watches its browser
  // itself; the watch here covers the handler's own work.
  Context ctx = closed_.WithCancel();
  PeerWatch::Registration watch = peers_.Watch(peerCheck(), ctx);
  PageRequest page{req, form, ctx, streams_};
  routes_.Serve(page, res);
}

std::unique_ptr<httplib::Server> newSetupServer(const SetupSite& site) {
  return newSetupServer(
      [&site](const httplib::Request& req, httplib::Response& res) { site.Handle(req, res); });
}

std::unique_ptr<httplib::Server> newSetupServer(
    std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  std::unique_ptr<httplib::Server> server = std::make_unique<SetupHttpServer>();
  // Threads come with requests and go after a minute without work.
  server->new_task_queue = [] { return new OnDemandPool(kSetupThreads, std::chrono::minutes(1)); };
  server->set_read_timeout(std::chrono::seconds(5));
  // httplib lets an idle kept-alive connection hold up stop() until this
  // runs out; a browser tab left open would delay every shutdown by it.
  server->set_keep_alive_timeout(1);
  server->set_payload_max_length(kMaxBody);
  // No SO_REUSEPORT (httplib's default): a second agent must fail to bind
  // instead of silently sharing the port.
  server->set_socket_options([](socket_t sock) { platform::AllowAddressReuse(sock); });
  // Our router does the routing: every method and path comes to the site,
  // so that the guard runs first and unknown paths get our answers.
  httplib::Server::Handler all = std::move(handler);
  server->Get(kAnyPath, all);
  server->Post(kAnyPath, all);
  server->Put(kAnyPath, all);
  server->Patch(kAnyPath, all);
  server->Delete(kAnyPath, all);
  server->Options(kAnyPath, all);
  return server;
}

void stopSetupServer(httplib::Server& server, SetupSite& site) {
  site.Close();
  server.stop();
}

}  // namespace tallywick
