// The setup page of a running agent: the routes of the home and settings
// pages, their actions and the home page's live stream.
#pragma once

#include "agent/agent.h"
#include "process/settings.h"
#include "setup_page/page.h"
#include "setup_page/site.h"

namespace tallywick {

class SetupUI {
 public:
  SetupUI(Agent& agent, Settings settings);
  SetupSite& site() { return site_; }

 private:
  pageData pageDataFor(const std::string& tab);

  Agent& agent_;
  const Settings settings_;
  SetupSite site_;
};

}  // namespace tallywick
