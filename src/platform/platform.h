// Everything that differs between the shop-floor Windows PC and the Linux
// build and test machines. One implementation per platform.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tallywick::platform {

// The data folder when no development folder is set.
std::string DefaultDataDir();

// Creates `dir` if missing and restricts it (and its "config.json") to the
// system account and administrators.
Error SecureDataDir(const std::string& dir);

// True when the process was started by the service manager.
Result<bool> StartedByServiceManager();

// The states the agent reports to the service manager.
enum class ServiceState {
  kReady,     // started: the setup page is up
  kStopping,  // a stop was asked for and is under way
};

// Tells the service manager about the service's state; does nothing when
// the process was not started by it.
void ReportServiceState(ServiceState state);

// Cancels `stop` at the first interrupt (Ctrl+C in a console) or stop
// request of the system, until the returned object is destroyed.
class InterruptWatch {
 public:
  explicit InterruptWatch(const Context& stop);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

Result<std::string> HostName();

// The build's operating system and processor in lower-case words, joined by
// "/": "linux/amd64", "windows/amd64".
std::string OsArch();

// Keeps the process's memory small for a program that runs for months with
// a thread per device: called once at start, before other threads exist.
void LimitMemoryPools();

// Hands the free pages inside the heap back to the system. Bursts of work
// (a pass of pings, each on its own thread) leave them behind; called now
// and then, it keeps the private memory near what is really in use.
void ReleaseFreeMemory();

// Joins two path pieces with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// Creates a folder and its parents with owner-only permissions.
Error MakeDirs(const std::string& dir);

}  // namespace tallywick::platform
