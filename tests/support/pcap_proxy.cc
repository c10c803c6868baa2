#include "support/pcap_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tallywick::testsupport {

namespace {

// TCP flag bits, as they sit in the header's flags byte.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;
// Keeps an IPv4 packet's total length within 16 bits.
constexpr size_t kMaxSegment = 65000;

void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v & 0xFFFF));
}
void PutLE32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(v >> (8 * i)));
}

// The Internet checksum. It sums big-endian 16-bit words, pads an odd last byte with a zero low
// byte, folds the carries back in and complements the result. `sum` lets a caller continue from an
// earlier partial sum.
uint16_t Checksum(const std::string& b, size_t from, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += (static_cast<uint8_t>(b[from + i]) << 8) | static_cast<uint8_t>(b[from + i + 1]);
  }
  if (n % 2) sum += static_cast<uint8_t>(b[from + n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct PcapProxy::Flow {
  uint16_t clientPort;
  uint16_t serverPort;
  uint32_t clientSeq = 1000;   // the next sequence number each side sends
  uint32_t serverSeq = 50000;
};

PcapProxy::PcapProxy(int targetPort, const std::string& pcapPath) : targetPort_(targetPort) {
  file_ = std::fopen(pcapPath.c_str(), "wb");
  if (!file_) {
    error_ = "cannot write " + pcapPath;
    return;
  }
  std::string header;
  // The magic number is written little-endian, and every later field follows in the same order, so
  // readers detect the byte order from it.
  PutLE32(header, 0xa1b2c3d4);
  header += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  PutLE32(header, 0);                            // time zone
  PutLE32(header, 0);                            // accuracy
  PutLE32(header, 262144);                       // snapshot length
  PutLE32(header, 1);                            // Ethernet
  std::fwrite(header.data(), 1, header.size(), file_);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int pipefd[2];
  // Port 0, left by a{}, lets the kernel choose the port, and getsockname reads it back. Any
  // failure leaves error_ set and thread_ unstarted, so the destructor skips the join.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(pipefd, O_CLOEXEC) != 0) {
    error_ = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  stop_read_ = pipefd[0];
  stop_write_ = pipefd[1];
  thread_ = std::thread([this] { serve(); });
}

PcapProxy::~PcapProxy() {
  if (stop_write_ >= 0) {
    // Nothing reads this byte back, so stop_read_ stays readable and wakes serve() and every relay
    // poll at once.
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_write_, &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Only serve() adds to connections_, and it has already returned by this point.
  for (auto& t : connections_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_read_ >= 0) ::close(stop_read_);
  if (stop_write_ >= 0) ::close(stop_write_);
  if (file_) std::fclose(file_);
}

void PcapProxy::record(Flow& f, bool fromClient, uint8_t flags, const char* data, size_t n) {
  std::string tcp;
  Put16(tcp, fromClient ? f.clientPort : f.serverPort);
  Put16(tcp, fromClient ? f.serverPort : f.clientPort);
  // seq advances by the payload length, plus one for SYN or FIN. The handshake moves clientSeq
  // from 1000 to 1001 and serverSeq from 50000 to 50001. A 12-byte request then goes at 1001 and
  // leaves clientSeq at 1013.
  uint32_t& seq = fromClient ? f.clientSeq : f.serverSeq;
  Put32(tcp, seq);
  // Acknowledges the other side's next sequence number, which covers everything recorded from it
  // so far.
  Put32(tcp, (flags & kAck) ? (fromClient ? f.serverSeq : f.clientSeq) : 0);
  tcp.push_back(0x50);  // 20-byte header
  tcp.push_back(static_cast<char>(flags));
  Put16(tcp, 65535);  // window
  Put16(tcp, 0);      // checksum, below
  Put16(tcp, 0);
  tcp.append(data, n);
  seq += static_cast<uint32_t>(n) + ((flags & (kSyn | kFin)) ? 1 : 0);

  std::string pseudo;  // source, destination, protocol, TCP length
  Put32(pseudo, 0x7F000001);
  Put32(pseudo, 0x7F000001);
  Put16(pseudo, 6);
  Put16(pseudo, static_cast<uint16_t>(tcp.size()));
  // The pseudo-header's complemented checksum is flipped back into a folded sum, so the TCP bytes
  // continue the same sum. The checksum field is still zero while it is computed.
  uint32_t sum = ~Checksum(pseudo, 0, pseudo.size()) & 0xFFFF;
  uint16_t c = Checksum(tcp, 0, tcp.size(), sum);
  tcp[16] = static_cast<char>(c >> 8);
  tcp[17] = static_cast<char>(c & 0xFF);

  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Put16(ip, static_cast<uint16_t>(20 + tcp.size()));
  Put16(ip, 0);       // id
  Put16(ip, 0x4000);  // don't fragment
  ip.push_back(64);
  ip.push_back(6);
  Put16(ip, 0);
  Put32(ip, 0x7F000001);
  Put32(ip, 0x7F000001);
  uint16_t ic = Checksum(ip, 0, ip.size());
  ip[10] = static_cast<char>(ic >> 8);
  ip[11] = static_cast<char>(ic & 0xFF);

  std::string frame(12, '\0');  // both MAC addresses zero, as on loopback
  Put16(frame, 0x0800);
  frame += ip;
  frame += tcp;

  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  std::string rec;
  // Seconds, then microseconds, then captured and original length. The two lengths are equal
  // because nothing is cut. fileMu_ keeps records from different relay threads whole, and the
  // flush makes each record visible while the proxy runs.
  PutLE32(rec, static_cast<uint32_t>(us / 1000000));
  PutLE32(rec, static_cast<uint32_t>(us % 1000000));
  PutLE32(rec, static_cast<uint32_t>(frame.size()));
  PutLE32(rec, static_cast<uint32_t>(frame.size()));
  rec += frame;
  std::lock_guard lock(fileMu_);
  std::fwrite(rec.data(), 1, rec.size(), file_);
  std::fflush(file_);
}

void PcapProxy::serve() {
  // Each accepted connection gets the next made-up client port, so flows stay apart in the
  // capture.
  uint16_t nextClientPort = 40001;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Either a stop byte or a poll error ends accepting.
    if (n < 0 || fds[1].revents != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    // When the target refuses, the client is closed and nothing is recorded for it.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    uint16_t clientPort = nextClientPort++;
    connections_.emplace_back([this, client, upstream, clientPort] {
      Flow f{clientPort, static_cast<uint16_t>(targetPort_)};
      record(f, true, kSyn, nullptr, 0);
      record(f, false, kSyn | kAck, nullptr, 0);
      record(f, true, kAck, nullptr, 0);
      // Lives on the relay thread's stack, so no recorded segment is larger than kMaxSegment.
      char buf[kMaxSegment];
      bool open = true;
      while (open) {
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_read_, POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[2].revents != 0) break;
        // Both sides are served in one pass. When recv returns 0 or fails on either side, a FIN is
        // recorded from that side and the relay ends, closing both sockets, so one side closing
        // ends both.
        for (int side = 0; side < 2 && open; side++) {
          if (fds[side].revents == 0) continue;
          int from = side == 0 ? client : upstream, to = side == 0 ? upstream : client;
          ssize_t got = ::recv(from, buf, sizeof buf, 0);
          if (got <= 0) {
            record(f, side == 0, kFin | kAck, nullptr, 0);
            open = false;
            break;
          }
          // The data is recorded before it is forwarded, so it shows in the capture even when
          // forwarding then fails.
          record(f, side == 0, kPsh | kAck, buf, static_cast<size_t>(got));
          if (!SendAll(to, buf, static_cast<size_t>(got))) open = false;
        }
      }
      ::close(client);
      ::close(upstream);
    });
  }
}

}  // namespace tallywick::testsupport
