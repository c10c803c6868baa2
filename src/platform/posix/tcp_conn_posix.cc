/*
 * Blocking-style TCP over nonblocking sockets: every wait goes through waitReady, which polls the
 * socket together with the read end of a self-pipe, so Cancel from any thread wakes a waiting
 * dial, read or write. DialTCP resolves the address and tries each result in order. It links
 * Cancel to the context only while dialing, and it clears the deadline it took from the context
 * before returning the connection. Write and ReadFull try the system call first and wait only on
 * EAGAIN, rechecking cancellation each round.
 */
#include "platform/tcp_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/format.h"
#include "platform/posix/posix_io.h"
#include "platform/tcp_helpers.h"

namespace tallywick {

using posix::ErrnoText;

struct TcpConn::Native {
  int fd = -1;
  int wake_read = -1;   // readable once Cancel ran
  // The write end of the same pipe, opened nonblocking so Cancel's one-byte write can never block.
  int wake_write = -1;
};

TcpConn::TcpConn(std::string address, std::unique_ptr<Native> native)
    : address_(std::move(address)), native_(std::move(native)) {}

// DialTCP builds the connection only after pipe2 succeeded, so both wake ends are valid here; fd
// stays -1 when no socket was ever made.
TcpConn::~TcpConn() {
  if (native_->fd >= 0) ::close(native_->fd);
  ::close(native_->wake_read);
  ::close(native_->wake_write);
}

void TcpConn::Cancel() {
  // The exchange lets only the first call write the wake byte, so repeated calls cannot fill the
  // pipe.
  if (canceled_.exchange(true)) return;
  // The byte is never read, so the wake end stays readable for every later
  // wait as well.
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(native_->wake_write, &b, 1);
}

Error TcpConn::opError(const char* op, int err) const {
  return Errorf("%s tcp %s: %s", op, address_, ErrnoText(err));
}

Error TcpConn::waitReady(Ready what, const char* op) const {
  const short events = what == Ready::kRead ? POLLIN : POLLOUT;
  for (;;) {
    if (canceled_.load()) return Errorf("%s tcp %s: %w", op, address_, ErrCanceled());
    int timeout = PollTimeout(deadline_);
    // Zero counts as expiry only when a deadline is set.
    if (timeout == 0 && deadline_) return Errorf("%s tcp %s: %w", op, address_, ErrIOTimeout());
    pollfd fds[2] = {{native_->fd, events, 0}, {native_->wake_read, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError(op, errno);
    }
    // The wake pipe is checked before the socket, so a cancel wins when both become ready in the
    // same poll.
    if (fds[1].revents != 0) return Errorf("%s tcp %s: %w", op, address_, ErrCanceled());
    if (fds[0].revents != 0) return {};
    // poll timed out: the loop checks the deadline again (the wait may have
    // been cut short by the 60-second cap).
  }
}

Error TcpConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (canceled_.load()) return Errorf("write tcp %s: %w", address_, ErrCanceled());
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(native_->fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitReady(Ready::kWrite, "write")) return e;
      continue;
    }
    // A send that returns 0 for a nonempty buffer is reported as EPIPE.
    return opError("write", n < 0 ? errno : EPIPE);
  }
  return {};
}

Error TcpConn::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // Checked before every receive, so the deadline and Cancel stay in force
    // even when data keeps arriving.
    if (canceled_.load()) return Errorf("read tcp %s: %w", address_, ErrCanceled());
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return Errorf("read tcp %s: %w", address_, ErrIOTimeout());
    }
    // Receive first and wait only when nothing is there: the rest of an
    // answer has usually arrived with its start, and a wait costs a system
    // call and often a sleep.
    ssize_t n = ::recv(native_->fd, buf.data() + done, buf.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The peer ended its side before buf was full; bytes already received stay in buf, but the
    // caller only gets the error.
    if (n == 0) return Errorf("read tcp %s: %w", address_, ErrPeerClosed());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitReady(Ready::kRead, "read")) return e;
      continue;
    }
    return opError("read", errno);
  }
  return {};
}

// A probe that never blocks: poll with a zero timeout, treat error or hangup flags as closed, and
// if the socket is readable, peek one byte to tell waiting data (still open) from end of stream
// (closed) without consuming anything.
bool TcpConn::PeerClosed() const {
  pollfd p = {native_->fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(p.revents & (POLLIN | POLLRDHUP))) return false;
  char b;
  ssize_t r;
  do {
    r = ::recv(native_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return false;  // data waiting; the side may still be open
  if (r == 0) return true;
  // EAGAIN means the readiness was spurious, so the socket counts as open; any other error counts
  // as closed.
  return errno != EAGAIN && errno != EWOULDBLOCK;
}

Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Errorf("dial tcp %s: missing port in address", address);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("dial tcp %s: %s", address, ErrnoText(errno));
  auto native = std::make_unique<TcpConn::Native>();
  native->wake_read = wake[0];
  native->wake_write = wake[1];
  std::unique_ptr<TcpConn> conn(new TcpConn(address, std::move(native)));
  conn->SetDeadline(ctx.Deadline());
  TcpConn* c = conn.get();
  // reg is declared after conn, so on every early return it is destroyed before the connection its
  // callback points to.
  auto reg = ctx.OnCancel([c] { c->Cancel(); });
  // This check runs after registering, so a cancel that came before the registration still stops
  // the dial.
  if (Error e = ctx.Err()) return Errorf("dial tcp %s: %w", address, e);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG skips address families that this computer has no configured address for.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Errorf("dial tcp %s: lookup %s: %s", address, host, ErrnoText(errno));
    return Errorf("dial tcp %s: lookup %s: %s", address, host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

  // This error is returned if the lookup yields no entries; otherwise each failed try replaces it
  // with its own error.
  Error last = Errorf("dial tcp %s: no address found", address);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp %s: socket: %s", address, ErrnoText(errno));
      continue;
    }
    // Only the current try's socket is kept, and the previous one is closed here; the socket of a
    // final failed try is closed by the destructor.
    if (c->native_->fd >= 0) ::close(c->native_->fd);
    c->native_->fd = fd;
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp %s: connect: %s", address, ErrnoText(errno));
      continue;
    }
    if (r != 0) {
      // For a connect in progress, writability signals completion, and SO_ERROR then says whether
      // it succeeded.
      if (Error e = c->waitReady(TcpConn::Ready::kWrite, "dial")) return e;  // timeout or cancel ends every try
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = Errorf("dial tcp %s: connect: %s", address, ErrnoText(err));
        continue;
      }
    }
    // Requests are tiny and each waits for its answer: send at once.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reg.Reset();
    // Cancel may have run after the last wait and before the reset, so a late cancel still fails
    // the dial instead of returning a live connection.
    if (c->canceled_.load()) return Errorf("dial tcp %s: %w", address, ErrCanceled());
    // After the dial, reads and writes are bound only by a deadline the caller sets.
    conn->SetDeadline(std::nullopt);
    return conn;
  }
  return last;
}

}  // namespace tallywick
