/*
 * Supplies the Windows side of installing: environment lookup, the install, program-data and Start
 * Menu folders, file writing and renaming, the running program's own path, and opening a page in
 * the default browser. Shared folders and files get no access list of their own here; they take
 * their parent folder's.
 */
#include "platform/install_support.h"

#include "core/format.h"
#include "platform/platform.h"
#include "platform/windows/win.h"

namespace tallywick::platform {

using win::PathError;
using win::Wide;

std::string Getenv(const std::string& name) {
  std::wstring wname = Wide(name);
  // The call without a buffer returns the length including the terminating null, and the second
  // returns it without, which the resize trims to; an unset variable and an empty one both give
  // "".
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::Utf8(value);
}

// Folders under Program Files inherit its access list: readable by all,
// changed by administrators only.
Error MakeSharedDirs(const std::string& dir) { return MakeDirs(dir); }

Error RenameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return PathError("rename", from, GetLastError());
  }
  return {};
}

Error WriteSharedFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  DWORD err = win::WriteAll(h, data);
  // A close failure is reported only when the write itself succeeded, so the first failure is the
  // one returned.
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) return PathError("write", path, err);
  return {};
}

Error WriteProgramFile(const std::string& path, std::string_view data) { return WriteSharedFile(path, data); }

// If ProgramFiles is unset, JoinPath gives just "Tallywick Agent", a relative path.
std::string InstalledFolder() { return JoinPath(Getenv("ProgramFiles"), "Tallywick Agent"); }

std::string InstalledExecutableName() { return "tallywick-agent.exe"; }

std::string StartMenuFolder() {
  std::string dir = Getenv("ProgramData");
  // With ProgramData at "C:\ProgramData" this gives "C:\ProgramData\Microsoft\Windows\Start
  // Menu\Programs", the Start Menu shared by all users.
  for (const char* piece : {"Microsoft", "Windows", "Start Menu", "Programs"}) dir = JoinPath(dir, piece);
  return dir;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // GetModuleFileNameW returns the full buffer size when it truncates, so that result doubles
    // the buffer and tries again: 260, then 520, and so on.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Errorf("executable path: %s", win::ErrorText(GetLastError()));
    if (n < buf.size()) return win::Utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsolutePath(const std::string& path) {
  std::wstring wide = Wide(path);
  // Same two-call pattern: the first call gives the size needed, including the terminating null.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return win::PathError("abs", path, GetLastError());
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return win::Utf8(out);
}

Error OpenInBrowser(const std::string& url) {
  // The address is ours (the setup page's), quoted as one argument.
  std::wstring cmd = L"rundll32.exe url.dll,FileProtocolHandler \"" + Wide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Errorf("rundll32: %s", win::ErrorText(GetLastError()));
  }
  // Both handles are closed at once; the browser runs on by itself and is not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tallywick::platform
