#include "platform/platform.h"

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>

#include "core/format.h"
#include "platform/files.h"
#include "platform/install_support.h"
#include "platform/windows/win.h"

namespace tallywick::platform {
namespace {

using win::Wide;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  DWORD attrs = GetFileAttributesW(Wide(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  size_t sep = dir.find_last_of("\\/");
  // "C:" and "\\server\share" are not folders to create.
  if (sep != std::string::npos && sep > 0 && dir[sep - 1] != ':' && !IsSeparator(dir[sep - 1])) {
    if (Error e = makeDirs(dir.substr(0, sep))) return e;
  }
  if (!CreateDirectoryW(Wide(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return win::PathError("mkdir", dir, GetLastError());
  }
  return {};
}

// Full control for the system account and the administrators only,
// inherited by everything inside, and nothing inherited from the parent;
// the administrators own it.
constexpr wchar_t kDataDirSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error secure(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataDirSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return Errorf("securing %s: %s", path, win::ErrorText(GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring wide = Wide(path);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Errorf("securing %s: %s", path, win::ErrorText(rc));
  return {};
}

}  // namespace

std::string DefaultDataDir() {
  std::string pd = Getenv("ProgramData");
  if (pd.empty()) pd = "C:\\ProgramData";
  return JoinPath(pd, "Tallywick Agent");
}

Error SecureDataDir(const std::string& dir) {
  if (Error e = MakeDirs(dir)) return Errorf("securing %s: %w", dir, e);
  if (Error e = secure(dir)) return e;
  std::string config = JoinPath(dir, "config.json");
  if (GetFileAttributesW(Wide(config).c_str()) != INVALID_FILE_ATTRIBUTES) return secure(config);
  return {};
}

// The service control manager starts services from services.exe, so a
// process whose parent is services.exe runs as a service. Asking the
// dispatcher instead costs seconds in a console under some systems.
Result<bool> StartedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Errorf("process list: %s", win::ErrorText(GetLastError()));
  win::HandleCloser closer{snap};
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  if (parent == 0) return false;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) return _wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  return false;
}

// The service handler reports every state itself.
void ReportServiceState(ServiceState) {}

namespace {

// The context the console's control handler cancels; one watch at a time.
std::mutex interrupt_mu;  // guards interrupt_stop
const Context* interrupt_stop = nullptr;
HANDLE interrupt_released = nullptr;  // set when the watch ends

BOOL WINAPI OnConsoleControl(DWORD type) {
  {
    std::lock_guard lock(interrupt_mu);
    if (!interrupt_stop) return FALSE;
    interrupt_stop->Cancel();
  }
  // Windows ends the process as soon as the handler returns from a close,
  // log-off or shutdown: wait until the agent has stopped (Windows gives
  // about five seconds).
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(interrupt_released, 5000);
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {
  Context stop;
};

InterruptWatch::InterruptWatch(const Context& stop) : impl_(new Impl{stop}) {
  std::lock_guard lock(interrupt_mu);
  interrupt_stop = &impl_->stop;
  if (!interrupt_released) interrupt_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(interrupt_released);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
  {
    std::lock_guard lock(interrupt_mu);
    interrupt_stop = nullptr;
    SetEvent(interrupt_released);
  }
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  delete impl_;
}

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return Errorf("host name: %s", win::ErrorText(GetLastError()));
  }
  return win::Utf8(std::wstring_view(buf, n));
}

std::string OsArch() { return "windows/amd64"; }

void LimitMemoryPools() {
  // Paths and names are UTF-8 inside; the console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
}

// The Windows heap decommits large free blocks by itself.
void ReleaseFreeMemory() {}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (IsSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

Error MakeDirs(const std::string& dir) { return makeDirs(dir); }

}  // namespace tallywick::platform
