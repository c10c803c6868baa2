// The route table of the setup page: exact paths only (no sub-paths, no
// trailing slash), GET routes also answer HEAD, an unknown path is 404 and
// a known path with another method 405.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/context.h"
#include "setup_page/server/form.h"
#include "setup_page/server/stream_limit.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tallywick {

inline constexpr char kNotFoundText[] = "404 page not found";
inline constexpr char kMethodNotAllowedText[] = "Method Not Allowed";

// What a page handler gets.
struct PageRequest {
  const httplib::Request& http;
  const Form& form;
  // The request's own: it ends when the browser goes away or the setup page
  // closes. Everything a handler does for the page runs with it.
  const Context& ctx;
  // Places for live streams.
  StreamLimit& streams;
};

using PageHandler = std::function<void(const PageRequest&, httplib::Response&)>;

// The answer of every action: 303 See Other to the home page, where the
// notice line shows what happened.
void redirectHome(httplib::Response& res);

class Router {
 public:
  void Get(const std::string& path, PageHandler h) { routes_[path]["GET"] = std::move(h); }
  void Post(const std::string& path, PageHandler h) { routes_[path]["POST"] = std::move(h); }

  // Answers the request from the table.
  void Serve(const PageRequest& req, httplib::Response& res) const;

 private:
  std::map<std::string, std::map<std::string, PageHandler>> routes_;
};

}  // namespace tallywick
