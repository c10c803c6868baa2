/*
 * Implements the helpers shared by the setup page's handlers and registers the source and meter
 * pages. waitReader and streamPreview both read a reader's change generation before they look at
 * its data, so a read that lands in between still wakes them. The remaining helpers look up
 * machines and meters in a View, build a redirect or query text, and map a connection to the page
 * its type names.
 */
#include "setup_page/handlers.h"

#include <httplib.h>

#include "setup_page/pages/connection.h"
#include "setup_page/pages/connections.h"
#include "setup_page/pages/mapping.h"
#include "setup_page/pages/meter.h"
#include "setup_page/pages/pick.h"
#include "setup_page/server/live_stream.h"
#include "sources/connection_type.h"

namespace tallywick {

std::string_view pageOf(const Connection& c) {
  const ConnectionType* t = connectionType(c.Type);
  return t ? t->page : std::string_view();
}

bool waitReader(const PageRequest& req, Reader& reader, Duration limit, const std::function<bool()>& cond) {
  const SteadyTime due = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The generation is read before cond is asked. A read that finishes between the two then makes
    // waitLive return at once instead of waiting until the deadline.
    const uint64_t seen = reader.Changed().Generation();
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    // Running out of time still gives true; only a closed browser gives false.
    if (now >= due) return true;
    LiveWake why = waitLive(req.ctx, {{&reader.Changed(), seen}}, due - now, nullptr);
    if (why == LiveWake::kClosed) return false;
  }
}

void streamPreview(const PageRequest& req, httplib::Response& res,
                   std::function<std::optional<PreviewSource>()> find) {
  stream(req, res, [find = std::move(find)]() -> std::optional<LiveStep> {
    std::optional<PreviewSource> source = find();
    if (!source) return std::nullopt;
    LiveStep step;
    // The generation before the record, so that a read in between is not missed.
    step.watch.push_back(
        {&source->reader->Changed(), source->reader->Changed().Generation(), source->reader});
    step.record = source->record();
    return step;
  });
}

std::string queryText(const Values& query) {
  Url u(StaticText(""));
  for (const auto& [k, v] : query.items()) u.Query(k, v);
  std::string text = u.text();
  // The first character of the URL text comes off, leaving only the pairs, as in "a=1&b=2".
  return text.empty() ? text : text.substr(1);
}

void redirect(httplib::Response& res, const Url& to) { res.set_redirect(to.text(), 303); }

std::map<std::string, std::string> deviceNames(const View& v) {
  std::map<std::string, std::string> names;
  for (const auto& m : v.Machines) names[m.ID] = m.Name;
  // Meters are written after machines, so a meter's name replaces a machine's under the same ID.
  for (const auto& m : v.Meters) names[m.ID] = m.Name;
  return names;
}

std::optional<MachineView> findMachine(const View& v, const std::string& id) {
  for (const auto& m : v.Machines) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

std::optional<MeterView> findMeter(const View& v, const std::string& id) {
  for (const auto& m : v.Meters) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

void addSourcePages(Router& routes, Agent& agent, PageDataFor page) {
  addConnectionsPage(routes, agent, page);
  addConnectionPage(routes, agent, page);
  // page is copied into the first two calls and moved into this one, so it must stay the last of
  // the three that use it.
  addMappingPage(routes, agent, std::move(page));
  addPickPage(routes, agent);
}

void addMeterPages(Router& routes, Agent& agent, PageDataFor page) {
  addMeterPage(routes, agent, std::move(page));
}

}  // namespace tallywick
