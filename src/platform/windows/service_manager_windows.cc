// The service control manager (install, update, uninstall) and the service
// dispatcher (running as the service).
#include "platform/service_manager.h"

#include <vector>

#include "core/format.h"
#include "platform/windows/win.h"

namespace tallywick::platform {
namespace {

using win::Wide;

// GetLastError is read inside this call, so it must come right after the failing Windows call,
// before anything else can change the thread's last error code.
Error LastError(const char* what) { return Errorf("%s: %s", what, win::ErrorText(GetLastError())); }

// Owns one service handle and closes it when destroyed; each operation is a single call to the
// service control manager on that handle.
class ScService : public Service {
 public:
  explicit ScService(SC_HANDLE h) : h_(h) {}
  ~ScService() override { CloseServiceHandle(h_); }

  Error SetRecovery(const RecoveryPolicy& p) override {
    std::vector<SC_ACTION> actions;
    // Each delay becomes one restart action, in order, with its count multiplied by 1000 for
    // milliseconds: a count of 30 becomes 30000. An empty list sets no actions.
    for (auto d : p.restart_after) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(d.count() * 1000)});
    SERVICE_FAILURE_ACTIONSW fa{};
    // The reset period is passed as reset_after's count unchanged, without the scaling applied to
    // the restart delays.
    fa.dwResetPeriod = static_cast<DWORD>(p.reset_after.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return LastError("set recovery actions");
    return {};
  }

  Error Start() override {
    // The manager refuses starts while it starts another service (at boot,
    // say); that lock is short, so a start waits for it a little.
    for (int tries = 0; !StartServiceW(h_, 0, nullptr); tries++) {
      // Only a locked database is retried: up to 50 waits of 200 ms, about 10 seconds, over 51
      // attempts. Any other error, or the last locked failure, is returned.
      if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || tries == 50) return LastError("start service");
      Sleep(200);
    }
    return {};
  }

  Result<ServiceStatus> Query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_, &st)) return LastError("query service");
    // Paused and pause or continue pending states all come out as kOther.
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: return ServiceStatus::kStopped;
      case SERVICE_START_PENDING: return ServiceStatus::kStartPending;
      case SERVICE_STOP_PENDING: return ServiceStatus::kStopPending;
      case SERVICE_RUNNING: return ServiceStatus::kRunning;
      default: return ServiceStatus::kOther;
    }
  }

  Error Stop() override {
    SERVICE_STATUS st{};
    // Only asks for the stop; the service may still be stop pending when this returns.
    if (!ControlService(h_, SERVICE_CONTROL_STOP, &st)) return LastError("stop service");
    return {};
  }

  Error Delete() override {
    // Marks the service for deletion; this object's handle stays open until it is destroyed.
    if (!DeleteService(h_)) return LastError("delete service");
    return {};
  }

 private:
  SC_HANDLE h_;
};

// Owns the handle to the service control manager; each service it opens or creates gets a handle
// of its own.
class ScManager : public ServiceManager {
 public:
  explicit ScManager(SC_HANDLE h) : h_(h) {}
  ~ScManager() override { CloseServiceHandle(h_); }

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    SC_HANDLE s = OpenServiceW(h_, Wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (!s) return LastError("open service");
    return std::unique_ptr<Service>(new ScService(s));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceEntry& entry) override {
    // Quoted, or a path with a space would let Windows try "C:\Program"
    // first.
    std::wstring command = L"\"" + Wide(entry.executable) + L"\"";
    // Runs in its own process and starts automatically at boot; with no account name given, the
    // service runs as LocalSystem.
    SC_HANDLE s = CreateServiceW(h_, Wide(entry.name).c_str(), Wide(entry.display_name).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s) return LastError("create service");
    // Wrapped at once so the new handle is closed on every return path below.
    auto svc = std::make_unique<ScService>(s);
    std::wstring description = Wide(entry.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) {
      Error e = LastError("set service description");
      (void)svc->Delete();
      return e;
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  SC_HANDLE h_;
};

// The dispatcher calls back into plain functions, so the one service of
// this process keeps its state here.
struct Dispatch {
  // The dispatch table points into this string, so it must live as long as the dispatcher runs.
  std::wstring name;
  // Points at the function passed to RunAsService, which blocks for as long as the dispatcher
  // runs, so the target stays valid.
  const ServiceMain* main = nullptr;
  // Set by OnServiceMain when it registers the control handler; SetStatus reports through it.
  SERVICE_STATUS_HANDLE status = nullptr;
  // Controls from the dispatcher's thread are queued here for the service main to take.
  ControlQueue requests;
  // Grows by one on each pending status report, so the manager sees progress.
  DWORD checkpoint = 0;
};
// Set once by RunAsService before the dispatcher starts, then only read from the dispatcher's
// callbacks.
Dispatch* dispatch = nullptr;  // set before the dispatcher starts

void SetStatus(DWORD state, DWORD accepted, DWORD exit_code) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = exit_code;
  // Only the two pending states carry a checkpoint and a 10-second wait hint. Three pending
  // reports send checkpoints 1, 2 and 3; any other state sends 0.
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++dispatch->checkpoint : 0;
  st.dwWaitHint = pending ? 10000 : 0;
  SetServiceStatus(dispatch->status, &st);
}

// Only queues the control and returns at once; the service main decides what to do with it.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP: dispatch->requests.Push(ServiceControl::kStop); break;
    case SERVICE_CONTROL_SHUTDOWN: dispatch->requests.Push(ServiceControl::kShutdown); break;
    case SERVICE_CONTROL_INTERROGATE: dispatch->requests.Push(ServiceControl::kInterrogate); break;
    default: dispatch->requests.Push(ServiceControl::kOther); break;
  }
  return NO_ERROR;
}

// Without a registered handler there is no status handle to report through, so main is never run.
void WINAPI OnServiceMain(DWORD, LPWSTR*) {
  dispatch->status = RegisterServiceCtrlHandlerExW(dispatch->name.c_str(), OnControl, nullptr);
  if (!dispatch->status) return;
  StatusReporter report = [](ServiceStatus state, bool accepts_stop) {
    DWORD s = SERVICE_RUNNING;
    switch (state) {
      case ServiceStatus::kStopped: s = SERVICE_STOPPED; break;
      case ServiceStatus::kStartPending: s = SERVICE_START_PENDING; break;
      case ServiceStatus::kStopPending: s = SERVICE_STOP_PENDING; break;
      case ServiceStatus::kRunning: case ServiceStatus::kOther: s = SERVICE_RUNNING; break;
    }
    // Stop and shutdown are offered only when the caller says so.
    SetStatus(s, accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0, NO_ERROR);
  };
  // Main runs on the thread the dispatcher created until it returns; its result becomes the exit
  // code in the final stopped report.
  uint32_t code = (*dispatch->main)(dispatch->requests, report);
  SetStatus(SERVICE_STOPPED, 0, code);
}

}  // namespace

bool HasServiceManager() { return true; }

bool HasServiceDispatcher() { return true; }

// Full access to the manager needs administrator rights; without them the open fails.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h) return LastError("open service manager");
  return std::unique_ptr<ServiceManager>(new ScManager(h));
}

Error RunAsService(const std::string& name, const ServiceMain& main) {
  // Static, so the state the callbacks read lives for the rest of the process.
  static Dispatch d;
  d.name = Wide(name);
  d.main = &main;
  dispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), OnServiceMain}, {nullptr, nullptr}};
  // Blocks until the service stops. It fails at once when the process was not started by the
  // service control manager.
  if (!StartServiceCtrlDispatcherW(table)) return LastError("service dispatcher");
  return {};
}

}  // namespace tallywick::platform
