// The agent as a service: the handler the service manager drives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_manager.h"
#include "process/daily_log.h"
#include "process/settings.h"

namespace tallywick {

struct handler {
  Settings s;
  DailyLog* logs = nullptr;

  // Runs the agent until a stop or shutdown control, or until it ends by
  // itself. Gives whether the exit code is service-specific (never) and the
  // exit code: 0 after a stop, 1 when the agent failed.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, platform::ControlQueue& requests,
                                    const platform::StatusReporter& changes);
};

}  // namespace tallywick
