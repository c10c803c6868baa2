/*
 * Dials TCP connections on Windows and moves bytes over nonblocking sockets, waiting in WSAPoll
 * between attempts. Each connection pairs its stream socket with a loopback wake socket; Cancel
 * makes that socket readable, so every wait in waitReady ends with a cancel error. Waits also
 * honor the connection's deadline through PollTimeout. DialTCP tries each resolved address in
 * turn, forwarding the dial context's cancel to Cancel until a connection is made.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/format.h"
#include "platform/tcp_conn.h"
#include "platform/tcp_helpers.h"
#include "platform/windows/winsock.h"

namespace tallywick {
namespace {

using win::SocketErrorText;

// A UDP socket connected to itself on the loopback address: Cancel sends it
// a byte that is never read, so it stays readable for every later wait.
// WSAPoll waits on sockets only, which rules out an event.
SOCKET MakeWakeSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Binding to port 0 lets the system pick a free port; getsockname reads it back so connect
  // targets the socket itself.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

// sock is invalid until DialTCP assigns a stream socket; wake comes from MakeWakeSocket.
struct TcpConn::Native {
  SOCKET sock = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
};

TcpConn::TcpConn(std::string address, std::unique_ptr<Native> native)
    : address_(std::move(address)), native_(std::move(native)) {}

TcpConn::~TcpConn() {
  if (native_->sock != INVALID_SOCKET) closesocket(native_->sock);
  if (native_->wake != INVALID_SOCKET) closesocket(native_->wake);
}

void TcpConn::Cancel() {
  // The exchange lets only the first Cancel send the wake byte; later calls return at once.
  if (canceled_.exchange(true)) return;
  char b = 1;
  send(native_->wake, &b, 1, 0);
}

Error TcpConn::opError(const char* op, int err) const {
  return Errorf("%s tcp %s: %s", op, address_, SocketErrorText(err));
}

Error TcpConn::waitReady(Ready what, const char* op) const {
  const SHORT events = what == Ready::kRead ? POLLRDNORM : POLLWRNORM;
  for (;;) {
    if (canceled_.load()) return Errorf("%s tcp %s: %w", op, address_, ErrCanceled());
    int timeout = PollTimeout(deadline_);
    // A zero timeout means expiry only when a deadline is set.
    if (timeout == 0 && deadline_) return Errorf("%s tcp %s: %w", op, address_, ErrIOTimeout());
    WSAPOLLFD fds[2] = {{native_->sock, events, 0}, {native_->wake, POLLRDNORM, 0}};
    // Waits on both sockets, so a cancel can end a wait that would otherwise last until the
    // deadline.
    int n = WSAPoll(fds, 2, timeout);
    if (n == SOCKET_ERROR) return opError(op, WSAGetLastError());
    // Checked before the stream socket, so a cancel wins even when data is ready too.
    if (fds[1].revents != 0) return Errorf("%s tcp %s: %w", op, address_, ErrCanceled());
    // Any event, error or hang-up included, ends the wait; the next send or recv reports the real
    // failure. With no events the loop repeats and the deadline check above reports the timeout.
    if (fds[0].revents != 0) return {};
  }
}

Error TcpConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (canceled_.load()) return Errorf("write tcp %s: %w", address_, ErrCanceled());
    size_t left = data.size() - done;
    // send takes an int length, so each call is capped at 2^30 bytes: 3 GiB needs at least three
    // sends.
    int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    int n = send(native_->sock, reinterpret_cast<const char*>(data.data() + done), chunk, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = WSAGetLastError();
    // Would-block means the send buffer is full: wait until writable, then retry from done.
    if (n == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
      if (Error e = waitReady(Ready::kWrite, "write")) return e;
      continue;
    }
    // A send that returns 0 without an error is reported as a reset connection.
    return opError("write", n == SOCKET_ERROR ? err : WSAECONNRESET);
  }
  return {};
}

Error TcpConn::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // Waiting before each recv puts the cancel and deadline checks in front of every read.
    if (Error e = waitReady(Ready::kRead, "read")) return e;
    size_t left = buf.size() - done;
    int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    int n = recv(native_->sock, reinterpret_cast<char*>(buf.data() + done), chunk, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Errorf("read tcp %s: %w", address_, ErrPeerClosed());
    int err = WSAGetLastError();
    // Readiness can be followed by no data; the loop waits again.
    if (err == WSAEWOULDBLOCK) continue;
    // A reset or abort reads as peer closed, the same error as an orderly close.
    if (err == WSAECONNRESET || err == WSAECONNABORTED) return Errorf("read tcp %s: %w", address_, ErrPeerClosed());
    return opError("read", err);
  }
  return {};
}

bool TcpConn::PeerClosed() const {
  WSAPOLLFD p = {native_->sock, POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, 0);
  // Nothing pending, or a poll failure, counts as still open.
  if (n <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (!(p.revents & POLLRDNORM)) return false;
  char b;
  // The peek leaves data for the next ReadFull: a byte means open, zero means the peer closed.
  int r = recv(native_->sock, &b, 1, MSG_PEEK);
  if (r > 0) return false;
  if (r == 0) return true;
  return WSAGetLastError() != WSAEWOULDBLOCK;
}

Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address) {
  win::EnsureWinsock();
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return Errorf("dial tcp %s: missing port in address", address);
  auto native = std::make_unique<TcpConn::Native>();
  // Made before any lookup or connect, so a cancel during either can be delivered.
  native->wake = MakeWakeSocket();
  if (native->wake == INVALID_SOCKET) return Errorf("dial tcp %s: %s", address, SocketErrorText(WSAGetLastError()));
  std::unique_ptr<TcpConn> conn(new TcpConn(address, std::move(native)));
  conn->SetDeadline(ctx.Deadline());
  TcpConn* c = conn.get();
  auto reg = ctx.OnCancel([c] { c->Cancel(); });
  // Checked after registering, so a context already canceled still stops the dial.
  if (Error e = ctx.Err()) return Errorf("dial tcp %s: %w", address, e);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", address, host, SocketErrorText(rc));
  // Owns the lookup results, so every return below frees them.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

  // Replaced by each address's failure, so the error for the last address tried is returned.
  Error last = Errorf("dial tcp %s: no address found", address);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = Errorf("dial tcp %s: socket: %s", address, SocketErrorText(WSAGetLastError()));
      continue;
    }
    SetNonBlocking(s);
    // A socket from an earlier failed address is closed here; the last one stays in native_ for
    // the destructor.
    if (c->native_->sock != INVALID_SOCKET) closesocket(c->native_->sock);
    c->native_->sock = s;
    int r = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // A nonblocking connect normally reports would-block; any other error moves to the next
    // address.
    if (r != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      last = Errorf("dial tcp %s: connect: %s", address, SocketErrorText(WSAGetLastError()));
      continue;
    }
    if (r != 0) {
      // A cancel or deadline ends the whole dial instead of trying the next address.
      if (Error e = c->waitReady(TcpConn::Ready::kWrite, "dial")) return e;
      int err = 0;
      int len = sizeof err;
      // Writable after a nonblocking connect means it finished; SO_ERROR says whether it
      // succeeded.
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
      if (err != 0) {
        last = Errorf("dial tcp %s: connect: %s", address, SocketErrorText(err));
        continue;
      }
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Once the registration is dropped, ctx can no longer call Cancel; the check below catches a
    // cancel that arrived earlier.
    reg.Reset();
    if (c->canceled_.load()) return Errorf("dial tcp %s: %w", address, ErrCanceled());
    // The dial deadline came from ctx; clearing it leaves later reads and writes unbounded until
    // one is set.
    conn->SetDeadline(std::nullopt);
    return conn;
  }
  return last;
}

}  // namespace tallywick
