// The system's service manager, as far as installing, updating and removing
// the agent's own service needs it. Windows implements it with the service
// control manager; tests implement it with a recording fake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tallywick::platform {

enum class ServiceStatus {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kOther,  // paused, or on its way to or from a pause
};

// What a new service is created with. It runs in a process of its own,
// starts with the computer, takes no arguments and runs as the system
// account (the account the data folder is secured for).
struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable;
  // The one folder the service writes to. Windows ignores it; systemd keeps
  // the rest of the file system read-only for the service.
  std::string data_dir;
};

// Restarts after each delay in turn for the first failures, the last one
// for every later failure; the failure count goes back to zero after
// `reset_after` without a failure.
struct RecoveryPolicy {
  std::vector<std::chrono::seconds> restart_after;
  std::chrono::seconds reset_after{0};
};

// One open service; its handle is closed when the object goes.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error SetRecovery(const RecoveryPolicy& policy) = 0;
  virtual Error Start() = 0;
  virtual Result<ServiceStatus> Query() = 0;
  // Sends the stop control; does not wait for the stop.
  virtual Error Stop() = 0;
  virtual Error Delete() = 0;
};

// A connection to the local service manager; closed when the object goes.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual Result<std::unique_ptr<Service>> Create(const ServiceEntry& entry) = 0;
};

// False on systems this build cannot install a service on yet.
bool HasServiceManager();

// True where a service's process must hand itself to the service manager's
// dispatcher (Windows). systemd needs no dispatcher: it starts the program
// as in a console, stops it with SIGTERM and hears from it through
// ReportServiceState.
bool HasServiceDispatcher();

// Connects to the local service manager (administrator rights needed).
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// The service's own side of the service manager.

enum class ServiceControl { kStop, kShutdown, kInterrogate, kOther };

// Control requests on their way from the service manager's thread to the
// service's handler, in order of arrival.
class ControlQueue {
 public:
  void Push(ServiceControl c);
  // The next request, waiting for it; nullopt once `done` is cancelled.
  std::optional<ServiceControl> Take(const Context& done);

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  std::deque<ServiceControl> pending_;
};

// Tells the service manager the service's state and whether it accepts the
// stop and shutdown controls now.
using StatusReporter = std::function<void(ServiceStatus state, bool accepts_stop)>;

// Runs until the service should stop; gives the exit code.
using ServiceMain = std::function<uint32_t(ControlQueue& requests, const StatusReporter& report)>;

// Runs the process as the service `name`: `main` runs on the dispatcher's
// thread, and once it returns the service is reported stopped with its exit
// code, so the recovery actions restart it after a failure.
Error RunAsService(const std::string& name, const ServiceMain& main);

}  // namespace tallywick::platform
