/*
 * Answers address questions with Winsock: whether a host text is a literal IP address, whether it
 * is a loopback address, and whether a loopback TCP port can be bound right now. The lookups call
 * EnsureWinsock before touching sockets.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "core/format.h"
#include "platform/net.h"
#include "platform/windows/winsock.h"

namespace tallywick::platform {
namespace {

std::string CText(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return "-";
  return std::string(host);
}

}  // namespace

bool IsIPAddress(std::string_view host) {
  win::EnsureWinsock();
  std::string text = CText(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view host) {
  win::EnsureWinsock();
  std::string text = CText(host);
  in_addr v4{};
  in6_addr v6{};
  // Any 127.x.x.x counts as loopback, not only 127.0.0.1.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.S_un.S_un_b.s_b1 == 127;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(v6.s6_addr, loopback, 16) == 0) return true;
    return memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

// Windows lets a listener take its port again at once without any option,
// and SO_REUSEADDR there would let another process take a port in use:
// exclusive use is the safe form of the same wish.
void AllowAddressReuse(NativeSocket sock) {
  BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof one);
}

Error ProbeLoopbackBind(int port) {
  win::EnsureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Errorf("socket: %s", win::SocketErrorText(WSAGetLastError()));
  AllowAddressReuse(static_cast<NativeSocket>(s));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error err;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int code = WSAGetLastError();
    // WSAEACCES is reported as in use as well, so callers see one message for both codes.
    err = code == WSAEADDRINUSE || code == WSAEACCES ? Error::New("bind: address already in use")
                                                     : Errorf("bind: %s", win::SocketErrorText(code));
  }
  closesocket(s);
  return err;
}

}  // namespace tallywick::platform
