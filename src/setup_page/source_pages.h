// The routes of the pages that change what the agent reads: the
// connections, a connection's read-data page and a machine's mapping.
#pragma once

#include <functional>
#include <string>

#include "agent/agent.h"
#include "setup_page/page.h"
#include "setup_page/router.h"

namespace tallywick {

// The record of a full page for a tab, filled with a fresh snapshot.
using PageDataFor = std::function<pageData(const std::string& tab)>;

// How long a page waits for a reader's first read of what it asked for.
inline constexpr std::chrono::seconds kFreshWait{3};

void addSourcePages(Router& routes, Agent& agent, PageDataFor page);

}  // namespace tallywick
