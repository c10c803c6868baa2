// The setup page of a running agent: the routes of the home and settings
// pages, their actions and the home page's live stream.
#pragma once

#include "agent/agent.h"
#include "setup_page/html/page.h"
#include "setup_page/settings_view.h"
#include "setup_page/server/site.h"

namespace tallywick {

class SetupUI {
 public:
  SetupUI(Agent& agent, SettingsView settings);
  SetupSite& site() { return site_; }

 private:
  pageData pageDataFor(const std::string& tab);

  Agent& agent_;
  const SettingsView settings_;
  SetupSite site_;
};

}  // namespace tallywick
