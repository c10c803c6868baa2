/*
 * Finds a loopback TCP port by binding a socket to port 0 and reading back the port the system
 * assigned, then closing the socket.
 */
#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tallywick::testsupport {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  // sin_port is in network byte order; the port stays free only until another socket binds it.
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace tallywick::testsupport
