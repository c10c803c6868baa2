// The routes of the pages that change what the agent reads: the
// connections, a connection's read-data page, a machine's mapping and a
// meter's mapping.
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
// A meter's mapping page and its live preview.
void addMeterPages(Router& routes, Agent& agent, PageDataFor page);

// Waits until cond holds, the reader moves on and cond is asked again, for
// at most `limit`; false when the browser went away.
bool waitReader(const PageRequest& req, Reader& reader, Duration limit, const std::function<bool()>& cond);

}  // namespace tallywick
