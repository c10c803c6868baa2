#include "support/modbus_script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace tallywick::testsupport {

namespace {
constexpr size_t kHeader = 7;
}  // namespace

std::vector<uint8_t> AnswerFrame(uint16_t txID, uint8_t unit, const std::vector<uint8_t>& pdu) {
  uint16_t length = static_cast<uint16_t>(pdu.size() + 1);
  std::vector<uint8_t> f(kHeader + pdu.size());
  f[0] = static_cast<uint8_t>(txID >> 8);
  f[1] = static_cast<uint8_t>(txID);
  f[4] = static_cast<uint8_t>(length >> 8);
  f[5] = static_cast<uint8_t>(length);
  f[6] = unit;
  std::copy(pdu.begin(), pdu.end(), f.begin() + kHeader);
  return f;
}

std::vector<uint8_t> RegistersPdu(uint8_t function, const std::vector<uint16_t>& regs) {
  std::vector<uint8_t> pdu = {function, static_cast<uint8_t>(regs.size() * 2)};
  for (uint16_t r : regs) {
    pdu.push_back(static_cast<uint8_t>(r >> 8));
    pdu.push_back(static_cast<uint8_t>(r));
  }
  return pdu;
}

std::vector<uint8_t> RegistersAnswer(const ModbusRequestFrame& req, const std::vector<uint16_t>& regs) {
  return AnswerFrame(req.txID, req.unit, RegistersPdu(req.function, regs));
}

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ScriptedModbusServer::ScriptedModbusServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  thread_ = std::thread([this] { serve(); });
}

ScriptedModbusServer::~ScriptedModbusServer() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_write_, &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_read_);
  ::close(stop_write_);
}

std::string ScriptedModbusServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

int ScriptedModbusServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<ModbusRequestFrame> ScriptedModbusServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedModbusServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

bool ScriptedModbusServer::WaitForClosed(int n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= n; });
}

// True when `fd` has something to read; false once the server stops.
bool ScriptedModbusServer::waitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void ScriptedModbusServer::serve() {
  while (waitReadable(listen_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      accepted_++;
    }
    serveConnection(fd);
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      closed_++;
    }
    cv_.notify_all();
  }
}

void ScriptedModbusServer::serveConnection(int fd) {
  for (;;) {
    uint8_t b[12];
    size_t got = 0;
    while (got < sizeof b) {
      if (!waitReadable(fd)) return;
      ssize_t n = ::recv(fd, b + got, sizeof b - got, 0);
      if (n <= 0) return;  // the client closed the connection
      got += static_cast<size_t>(n);
    }
    ModbusRequestFrame req;
    req.txID = static_cast<uint16_t>(b[0] << 8 | b[1]);
    req.protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
    req.length = static_cast<uint16_t>(b[4] << 8 | b[5]);
    req.unit = b[6];
    req.function = b[7];
    req.address = static_cast<uint16_t>(b[8] << 8 | b[9]);
    req.quantity = static_cast<uint16_t>(b[10] << 8 | b[11]);
    int number;
    {
      std::lock_guard lock(mu_);
      number = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    cv_.notify_all();
    ScriptedReply reply = handler_(req, number);
    size_t sent = 0;
    while (sent < reply.bytes.size()) {
      ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    if (reply.close) return;
  }
}

}  // namespace tallywick::testsupport
