// The secure channel with security None must never crash, hang or read past
// a chunk, whatever bytes the server sends after the client's Hello: every
// failure is an error with a text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "protocols/opcua/channel.h"

using namespace tallywick;
using namespace tallywick::opcua;

namespace {

int Listener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// Input: the whole byte stream the server sends (Acknowledge, the
// OpenSecureChannel answer, then answers to two requests).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int port = 0;
  static int listener = Listener(&port);
  std::string stream(reinterpret_cast<const char*>(data), size);
  std::thread server([&] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t sent = 0;
    while (sent < stream.size()) {
      ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  });
  {
    auto crypto = ChannelCrypto::Make(kPolicyNone, SecurityMode::kNone, Credentials{}, "");
    ChannelSettings cs;
    cs.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(port);
    cs.limits.maxChunkCount = 8;
    cs.limits.maxMessageSize = 1 << 16;
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
    auto ch = SecureChannel::Open(ctx, cs, std::move(*crypto));
    if (!ch.ok()) {
      if (ch.error().text().empty()) std::abort();
    } else {
      for (int i = 0; i < 2; i++) {
        auto body = (*ch)->Exchange(ctx, "request", std::chrono::seconds(2));
        if (!body.ok() && body.error().text().empty()) std::abort();
      }
      (*ch)->Cancel();
    }
  }
  server.join();
  return 0;
}
