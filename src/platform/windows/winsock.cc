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

// The common failures in the words the POSIX side uses, because the
// explanations shown to users look for them ("connection refused");
// everything else in Windows' own words.
std::string SocketErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAENETUNREACH: return "network is unreachable";
    default: return ErrorText(static_cast<DWORD>(code));
  }
}

}  // namespace tallywick::win
