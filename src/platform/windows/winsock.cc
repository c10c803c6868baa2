#include "platform/windows/winsock.h"

#include <winsock2.h>

#include "platform/windows/win.h"

namespace tallywick::win {

void EnsureWinsock() {
  // Never cleaned up: sockets may be in use until the process ends.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string SocketErrorText(int code) { return ErrorText(static_cast<DWORD>(code)); }

}  // namespace tallywick::win
