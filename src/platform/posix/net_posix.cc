#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/format.h"
#include "platform/net.h"
#include "platform/posix/posix_io.h"

namespace tallywick::platform {
namespace {

// inet_pton reads up to a NUL: a host with one inside is no address.
std::string CText(std::string_view host) {
  // "-" is accepted by neither inet_pton family, so both address tests answer false.
  if (host.find('\0') != std::string_view::npos) return "-";
  return std::string(host);
}

}  // namespace

bool IsIPAddress(std::string_view host) {
  std::string text = CText(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view host) {
  std::string text = CText(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // An IPv4-mapped address keeps its IPv4 bytes in positions 12 to 15, so byte 12 is the first
    // octet.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

void AllowAddressReuse(NativeSocket sock) {
  int one = 1;
  setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

Error ProbeLoopbackBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", posix::ErrnoText(errno));
  // Set as a listener sets it, so the probe fails only where such a listener's bind would.
  AllowAddressReuse(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Error err;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    err = Errorf("bind: %s", posix::ErrnoText(errno));
  close(fd);
  return err;
}

}  // namespace tallywick::platform
