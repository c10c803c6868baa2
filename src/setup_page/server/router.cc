/*
 * Looks a request up by exact path, then by method, with HEAD served by the GET handler. A miss on
 * either answers 404, or 405 with an Allow header, before any handler runs.
 */
#include "setup_page/server/router.h"

#include <httplib.h>

#include "setup_page/server/guard.h"

namespace tallywick {

void redirectHome(httplib::Response& res) { res.set_redirect("/", 303); }

void Router::Serve(const PageRequest& req, httplib::Response& res) const {
  auto path = routes_.find(req.http.path);
  if (path == routes_.end()) {
    plainText(res, 404, kNotFoundText);
    return;
  }
  const auto& methods = path->second;
  std::string method = req.http.method == "HEAD" ? "GET" : req.http.method;
  auto handler = methods.find(method);
  if (handler == methods.end()) {
    std::string allow;
    for (const auto& [m, h] : methods) {
      if (!allow.empty()) allow += ", ";
      // Keys come sorted, so a path with GET and POST answers "GET, HEAD, POST".
      allow += m == "GET" ? "GET, HEAD" : m;
    }
    res.set_header("Allow", allow);
    plainText(res, 405, kMethodNotAllowedText);
    return;
  }
  handler->second(req, res);
}

}  // namespace tallywick
