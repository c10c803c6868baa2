/*
 * Drives the agent under the service manager. Execute reports start-pending, runs the agent on its
 * own thread and reports running. It then takes controls until a stop or shutdown arrives or the
 * agent ends by itself. Two contexts link the threads: stop is cancelled to end the agent, and
 * ended is cancelled by the agent thread so that the wait for controls returns.
 */
#include "process/service_handler.h"

#include <thread>

#include "core/log.h"
#include "process/command_line.h"

namespace tallywick {

using platform::ServiceControl;
using platform::ServiceStatus;

std::pair<bool, uint32_t> handler::Execute(const std::vector<std::string>& /*args*/,
                                           platform::ControlQueue& requests,
                                           const platform::StatusReporter& changes) {
  changes(ServiceStatus::kStartPending, false);
  Context stop = Context::Background().WithCancel();
  // Cancelled by the run task once run has returned, so that the wait for
  // controls also ends when the agent stops by itself.
  Context ended = Context::Background().WithCancel();
  Error result;
  // The lambda captures by reference. result is read only after task.join, so the thread's write
  // comes before the read.
  std::jthread task([&] {
    result = run(stop, logs, s);
    ended.Cancel();
  });
  changes(ServiceStatus::kRunning, true);

  for (;;) {
    std::optional<ServiceControl> c = requests.Take(ended);
    // Take gives nothing once ended is cancelled, which means run returned by itself. The loop
    // then falls through and reports run's error.
    if (!c) break;
    switch (*c) {
      case ServiceControl::kStop:
      case ServiceControl::kShutdown:
        changes(ServiceStatus::kStopPending, false);
        stop.Cancel();
        task.join();
        // A requested stop exits with 0 even when run returned an error.
        return {false, 0};
      case ServiceControl::kInterrogate:
        changes(ServiceStatus::kRunning, true);
        break;
      case ServiceControl::kOther:
        break;
    }
  }
  // run has already returned here, so cancelling and joining only reaps the thread before result
  // is read.
  stop.Cancel();
  task.join();
  if (result) {
    Logf("stopped: %v", result);
    return {false, 1};
  }
  return {false, 0};
}

}  // namespace tallywick
