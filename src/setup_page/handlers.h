// What the handlers of every page share: the page record for a tab, the
// small steps of answering, and the routes of all the pages that change what
// the agent reads. Each page's own handlers live in pages/<name>.cc.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "core/json.h"
#include "setup_page/html/page.h"
#include "setup_page/server/router.h"

namespace tallywick {

// The record of a full page for a tab, filled with a fresh snapshot.
using PageDataFor = std::function<pageData(const std::string& tab)>;

// How long a page waits for a reader's first read of what it asked for.
inline constexpr std::chrono::seconds kFreshWait{3};

// The connection pages a connection type's row can name as the one that
// shows its data.
inline constexpr std::string_view kRegistersPage = "registers";  // Read data: a range of registers
inline constexpr std::string_view kAddressesPage = "addresses";  // an address reader
inline constexpr std::string_view kTagsPage = "tags";            // a tag browser
inline constexpr std::string_view kBrowsePage = "browse";        // an address-space browser

// The page its row names for a connection; "" for none.
std::string_view pageOf(const Connection& c);

// Waits until cond holds, the reader moves on and cond is asked again, for
// at most `limit`; false when the browser went away.
bool waitReader(const PageRequest& req, Reader& reader, Duration limit, const std::function<bool()>& cond);

void redirect(httplib::Response& res, const Url& to);
// A query as the browser sent it ("a=1&b=2"), for a live stream's address.
std::string queryText(const Values& query);

// Machine and meter IDs to names; a meter's name wins, as in the agent's
// own messages.
std::map<std::string, std::string> deviceNames(const View& v);
std::optional<MachineView> findMachine(const View& v, const std::string& id);
std::optional<MeterView> findMeter(const View& v, const std::string& id);

// What the live preview of a machine's or a meter's mapping follows: the
// reader, and the record of what the mapping reads now.
struct PreviewSource {
  std::shared_ptr<Reader> reader;
  std::function<Json()> record;
};

// The live preview of a mapping page: a record each time the reader reads,
// until `find` finds nothing (the mapping or its connection is gone).
void streamPreview(const PageRequest& req, httplib::Response& res,
                   std::function<std::optional<PreviewSource>()> find);

// A route to a method of a page's handlers; they live as long as the router.
template <class Page>
PageHandler routeTo(const std::shared_ptr<Page>& page,
                    void (Page::*method)(const PageRequest&, httplib::Response&)) {
  return [page, method](const PageRequest& q, httplib::Response& s) { ((*page).*method)(q, s); };
}

// The connections, a connection's page and a machine's mapping.
void addSourcePages(Router& routes, Agent& agent, PageDataFor page);
// A meter's mapping page and its live preview.
void addMeterPages(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
