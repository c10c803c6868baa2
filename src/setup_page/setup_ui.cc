/*
 * Builds the routes of one agent's setup page. Home and settings render a snapshot, /events
 * streams home changes, and the POST actions call the agent and then redirect home. The unpair
 * actions first render a confirmation step unless the form is confirmed. pageDataFor assembles
 * each page's data from a fresh agent snapshot, the site's CSRF token and the settings.
 */
#include "setup_page/setup_ui.h"

#include <httplib.h>

#include "core/version.h"
#include "setup_page/server/guard.h"
#include "setup_page/html/page.h"
#include "setup_page/pages/home.h"
#include "setup_page/html/reads_from.h"
#include "setup_page/handlers.h"
#include "setup_page/pages/confirm_steps.h"

namespace tallywick {

SetupUI::SetupUI(Agent& agent, SettingsView settings)
    : agent_(agent), settings_(std::move(settings)), site_(settings_.Listen) {
  Router& r = site_.routes();
  r.Get("/",
        [this](const PageRequest&, httplib::Response& res) { render(res, 200, pageDataFor("machines")); });
  r.Get("/settings",
        [this](const PageRequest&, httplib::Response& res) { render(res, 200, pageDataFor("settings")); });
  r.Get("/events", [this](const PageRequest& req, httplib::Response& res) {
    serveLiveStream(req, res, homeLive(&agent_.Changed(), [this] { return agent_.Snapshot(); }),
                    std::nullopt);
  });
  r.Post("/pair", [this](const PageRequest& req, httplib::Response& res) {
    const std::string kind = req.form.PostValue("kind");
    // The page shows what went wrong as the notice.
    if (Error e = agent_.StartPairing(req.ctx, kind)) agent_.setNotice(e.text());
    redirectHome(res);
  });
  r.Post("/cancel", [this](const PageRequest&, httplib::Response& res) {
    agent_.CancelPairing();
    redirectHome(res);
  });
  r.Post("/unpair", [this](const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.PostValue("machine");
    // Without confirmation, a known machine gets the confirm page instead. An unknown ID falls
    // through to Unpair as it stands.
    if (!confirmedPost(req.form)) {
      pageData d = pageDataFor("mapping");
      if (auto m = findMachine(d, id)) return askFirst(res, d, unpairStep(d, *m));
    }
    agent_.Unpair(req.ctx, id);
    redirectHome(res);
  });
  r.Post("/meter/unpair", [this](const PageRequest& req, httplib::Response& res) {
    const std::string id = req.form.PostValue("meter");
    if (!confirmedPost(req.form)) {
      pageData d = pageDataFor("meter");
      if (auto m = findMeter(d, id)) return askFirst(res, d, unpairMeterStep(d, *m));
    }
    agent_.UnpairMeter(req.ctx, id);
    redirectHome(res);
  });
  addSourcePages(r, agent_, [this](const std::string& tab) { return pageDataFor(tab); });
  addMeterPages(r, agent_, [this](const std::string& tab) { return pageDataFor(tab); });
}

pageData SetupUI::pageDataFor(const std::string& tab) {
  pageData d;
  // Copies the agent's View part into pageData, which derives from View. The fields set below are
  // added on top of that snapshot.
  static_cast<View&>(d) = agent_.Snapshot();
  d.Tab = tab;
  d.CSRF = site_.csrf();
  d.Product = kProductName;
  d.Settings = settings_;
  d.LogDir = settings_.LogDir;
  // Sources is read once, so machine reads and meter reads come from the same copy.
  const Sources sources = agent_.Sources();
  d.Reads = machineReads(sources);
  d.MeterReads = meterReads(sources);
  return d;
}

}  // namespace tallywick
