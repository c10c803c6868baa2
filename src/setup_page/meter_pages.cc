// The routes of a meter's mapping page: show, save, delete and the live
// preview of the reading it would send.
#include <httplib.h>

#include "setup_page/describe.h"
#include "setup_page/live_stream.h"
#include "setup_page/pages/meter.h"
#include "setup_page/source_pages.h"

namespace tallywick {
namespace {

// Returns a copy of the first meter whose ID matches, or nullopt when none does.
std::optional<MeterView> findMeter(const View& v, const std::string& id) {
  for (const auto& m : v.Meters) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

// Evaluates the mapping against the live reader through the agent and pairs the result with the
// reader's state text and the current time.
meterLive meterPreviewOf(Agent& agent, const MeterMapping& m, const std::shared_ptr<Reader>& reader,
                         const Connection& c, const MeterView& meter) {
  MeterEvaluation e = agent.previewMeter(meter.ID, m, reader);
  return meterPreviewFrom(m, e, readerText(c.PollMS, reader->State()), meter, SystemNow());
}

class MeterPages {
 public:
  MeterPages(Agent& agent, PageDataFor page) : agent_(agent), page_(std::move(page)) {}

  // The preview is filled in, and Saved set, only when a mapping is saved, its connection is still
  // among the listed ones and a reader exists. chooseMeterConnection runs after that, with the
  // connection the request asked for.
  meterData meterDataFor(const MeterView& meter, const std::string& asked) {
    meterData data;
    data.Meter = meter;
    data.PickFor = meter.Name;
    data.Connections = agent_.Sources().Connections;
    // Passwords are cleared on this copy of the connections before it goes into the page's data.
    for (auto& c : data.Connections) c.Password.clear();
    Agent::MeterMappingLookup saved = agent_.MeterMapping(meter.ID);
    const Connection* conn = nullptr;
    for (const auto& c : data.Connections) {
      if (saved.mapping && c.ID == saved.mapping->Connection) conn = &c;
    }
    if (saved.mapping && conn && saved.reader) {
      data.Saved = true;
      data.ConnectionName = conn->Name;
      data.Preview = meterPreviewOf(agent_, *saved.mapping, saved.reader, *conn, meter);
    }
    chooseMeterConnection(data, saved.mapping, asked);
    return data;
  }

  void renderMeter(httplib::Response& res, int status, pageData d, meterData data) {
    render(res, status, std::move(d),
           [data = std::move(data)](Html& h, const pageData& p) { drawMeter(h, p, data); });
  }

  // An unknown meter sends the browser home. With a reader it first waits up to kFreshWait for a
  // fresh read, and a false return from waitReader ends the handler without rendering.
  void showMeter(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("meter");
    auto meter = findMeter(d, req.form.query.Get("meter"));
    if (!meter) {
      redirectHome(res);
      return;
    }
    if (auto reader = agent_.MeterMapping(meter->ID).reader) {
      if (!waitReader(req, *reader, kFreshWait, [&] { return reader->Fresh(); })) return;
    }
    renderMeter(res, 200, std::move(d), meterDataFor(*meter, req.form.query.Get("connection")));
  }

  void saveMeter(const PageRequest& req, httplib::Response& res) {
    pageData d = page_("meter");
    auto meter = findMeter(d, req.form.PostValue("meter"));
    if (!meter) {
      redirectHome(res);
      return;
    }
    meterForm form = readMeterForm(req.form.post);
    const Sources sources = agent_.Sources();
    const Connection* c = sources.connection(form.Connection);
    // A connection that no longer exists falls back to the "modbus" kind, so the form is still
    // checked and its errors shown.
    const std::string kind = c ? c->Type : "modbus";
    Error err;
    // Both a form that won't parse and a refused save render the page again with status 422 and
    // the fields as typed. Success answers 303 to the meter page, so a reload does not post again.
    if (auto m = form.mapping(kind); !m.ok()) {
      err = m.error();
    } else if (Error e = agent_.SaveMeterMapping(meter->ID, *m)) {
      err = e;
    } else {
      res.set_redirect(Url("/meter").Query("meter", meter->ID).text(), 303);
      return;
    }
    // The page data is built for the posted connection, so the page shows the one that was chosen
    // rather than the saved one.
    meterData data = meterDataFor(*meter, form.Connection);
    data.Form = std::move(form);
    data.Error = err.text();
    renderMeter(res, 422, std::move(d), std::move(data));
  }

  void deleteMeter(const PageRequest& req, httplib::Response& res) {
    // A failed delete becomes a notice, and the browser goes home either way.
    if (Error e = agent_.DeleteMeterMapping(req.form.PostValue("meter"))) agent_.setNotice(e.text());
    redirectHome(res);
  }

  // Each step looks up the mapping, reader, meter and connection again, and returns no step once
  // any of them is gone. The step watches the reader's Changed at its current generation.
  void meterEvents(const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.query.Get("meter");
    Agent* agent = &agent_;
    stream(req, res, [agent, id]() -> std::optional<LiveStep> {
      Agent::MeterMappingLookup saved = agent->MeterMapping(id);
      if (!saved.mapping || !saved.reader) return std::nullopt;
      auto meter = findMeter(agent->Snapshot(), id);
      const Sources sources = agent->Sources();
      const Connection* c = sources.connection(saved.mapping->Connection);
      if (!meter || !c) return std::nullopt;
      LiveStep step;
      step.watch.push_back({&saved.reader->Changed(), saved.reader->Changed().Generation(), saved.reader});
      step.record = meterLiveJson(meterPreviewOf(*agent, *saved.mapping, saved.reader, *c, *meter));
      return step;
    });
  }

 private:
  Agent& agent_;
  const PageDataFor page_;
};

}  // namespace

// One MeterPages is shared by all four routes; each handler holds the shared pointer and calls the
// member chosen by on().
void addMeterPages(Router& routes, Agent& agent, PageDataFor page) {
  auto pages = std::make_shared<MeterPages>(agent, std::move(page));
  using Method = void (MeterPages::*)(const PageRequest&, httplib::Response&);
  auto on = [pages](Method m) -> PageHandler {
    return [pages, m](const PageRequest& q, httplib::Response& s) { ((*pages).*m)(q, s); };
  };
  routes.Get("/meter", on(&MeterPages::showMeter));
  routes.Post("/meter/save", on(&MeterPages::saveMeter));
  routes.Post("/meter/delete", on(&MeterPages::deleteMeter));
  routes.Get("/meter/events", on(&MeterPages::meterEvents));
}

}  // namespace tallywick
