/*
 * Runs one accept loop on its own thread, handing each connection in turn to a Serve callback and
 * counting accepts and closes under mu_. A pipe is the stop signal: stop() writes one byte, which
 * wakes every poll in waitReadable, so both the accept loop and a server blocked in readAll return
 * false and the thread can be joined.
 */
#include "support/script_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tallywick::testsupport {

ScriptListener::ScriptListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the chosen port.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int pipefd[2];
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(pipefd, O_CLOEXEC) != 0) {
    std::abort();  // the test cannot run without its peer
  }
  port_ = ntohs(a.sin_port);
  stop_read_ = pipefd[0];
  stop_write_ = pipefd[1];
}

ScriptListener::~ScriptListener() {
  stop();
  ::close(listen_fd_);
  ::close(stop_read_);
  ::close(stop_write_);
}

void ScriptListener::start(Serve serve) {
  thread_ = std::thread([this, serve = std::move(serve)] { run(serve); });
}

void ScriptListener::stop() {
  // Does nothing before start or after an earlier stop, so the destructor may call it again.
  if (!thread_.joinable()) return;
  char b = 1;
  // The byte is never read back, so the pipe stays readable and every later wait fails too.
  [[maybe_unused]] ssize_t n = ::write(stop_write_, &b, 1);
  thread_.join();
}

int ScriptListener::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool ScriptListener::WaitForClosed(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= n; });
}

bool ScriptListener::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop pipe is checked first, so a stop wins even when the socket is readable as well.
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool ScriptListener::readAll(int fd, uint8_t* p, size_t n) const {
  size_t got = 0;
  while (got < n) {
    if (!waitReadable(fd)) return false;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;  // the client closed the connection
    got += static_cast<size_t>(r);
  }
  return true;
}

bool ScriptListener::sendAll(int fd, const uint8_t* p, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
    ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

void ScriptListener::run(const Serve& serve) {
  while (waitReadable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      accepted_++;
    }
    // serve runs to completion before the next accept, so connections are served one after
    // another.
    serve(fd);
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      closed_++;
    }
    cv_.notify_all();
  }
}

}  // namespace tallywick::testsupport
