// What each machine and meter reads, as the home page names it.
#pragma once

#include <map>
#include <string>

#include "setup_page/html/page.h"
#include "sources/model.h"

namespace tallywick {

// By machine ID, for every machine mapping.
std::map<std::string, readsFrom> machineReads(const Sources& sources);
// Meter ID to connection name, for every meter mapping whose connection
// still exists.
std::map<std::string, std::string> meterReads(const Sources& sources);

}  // namespace tallywick
