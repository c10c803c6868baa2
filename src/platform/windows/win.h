// Helpers shared by the Windows platform files: UTF-8 text becomes UTF-16
// only at a Windows call, and Windows error codes become our errors.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The system's text for an error code, without the final line end.
std::string ErrorText(DWORD code);

// "OP PATH: TEXT"; a missing file or folder also matches ErrNotExist.
Error PathError(const char* op, const std::string& path, DWORD code);

// Writes all of `data`; gives the error code, 0 on success.
DWORD WriteAll(HANDLE h, std::string_view data);

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

}  // namespace tallywick::win
