// The text of the agent's systemd unit, kept apart from running systemctl
// so it can be checked on its own.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/service_manager.h"

namespace tallywick::platform {

// The unit's file name for a service name: "TallywickAgent" gives
// "tallywick-agent.service", as systemd units are conventionally named.
std::string SystemdUnitName(const std::string& service_name);

// The unit for `entry`, with restarts after failures when `recovery` is
// given. Fails for a text that cannot go into a unit file (a line break or
// other control character).
Result<std::string> SystemdUnit(const ServiceEntry& entry, const RecoveryPolicy* recovery);

}  // namespace tallywick::platform
