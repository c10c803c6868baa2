/*
 * Converts text between UTF-8 and UTF-16 for Windows calls and turns Windows error codes into
 * readable text and errors, marking a missing file or folder so it matches ErrNotExist.
 */
#include "platform/windows/win.h"

#include "core/format.h"
#include "platform/files.h"

namespace tallywick::win {
namespace {

struct NotExist : ErrorDetail {
  // Matches by identity, so only the ErrNotExist object itself matches.
  bool Matches(const Error& target) const override { return &target == &ErrNotExist(); }
};

}  // namespace

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Asked with no buffer, the call returns the length needed; the second call fills a string of
  // exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Utf8(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // With no system text the result is "error" and the code in decimal.
  if (text.empty()) text = Sprintf("error %d", static_cast<int64_t>(code));
  return text;
}

DWORD WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // Each call is capped at 2^30 bytes; a partial write loops over the rest.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return GetLastError();
    data.remove_prefix(wrote);
  }
  return 0;
}

Error PathError(const char* op, const std::string& path, DWORD code) {
  std::string text = Sprintf("%s %s: %s", op, path, ErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error::WithDetail(text, NotExist{});
  return Error::New(text);
}

}  // namespace tallywick::win
