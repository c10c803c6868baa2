#include "support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/json.h"

namespace tallywick::testsupport {
namespace {

constexpr size_t kMaxHead = 1 << 20;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

const std::string* FindHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool FakeRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::string ErrorBody(const std::string& code, const std::string& message, const std::string& requestId) {
  Json j = {{"error", {{"code", code}, {"message", message}, {"requestId", requestId}}}};
  return *EncodeJson(j);
}

struct FakeService::Conn {
  int fd = -1;
  std::atomic<bool> done{false};
  std::thread thread;
};

FakeService::FakeService(int port) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  acceptor_.join();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns) {
    c->thread.join();
    close(c->fd);
  }
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string FakeService::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::Answer(const std::string& path, FakeAnswer answer) {
  auto h = std::make_shared<FakeHandler>([answer](const FakeRequest&) { return answer; });
  std::lock_guard lock(mu_);
  scripts_[path].handler = std::move(h);
}

void FakeService::AnswerOnce(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[path].once.push_back(std::move(answer));
}

void FakeService::Handle(const std::string& path, FakeHandler handler) {
  auto h = std::make_shared<FakeHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  scripts_[path].handler = std::move(h);
}

std::vector<FakeRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeService::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::optional<FakeRequest> FakeService::WaitForRequest(const std::string& path, size_t n,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<FakeRequest> found;
  auto nth = [&] {
    size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.path == path && ++seen == n) {
        found = r;
        return true;
      }
    }
    return stopping_;
  };
  cv_.wait_for(lock, limit, nth);
  return found;
}

void FakeService::AcceptLoop() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Reap connections that have ended, so a long run does not pile up threads.
    std::erase_if(conns_, [](std::unique_ptr<Conn>& c) {
      if (!c->done) return false;
      c->thread.join();
      close(c->fd);
      return true;
    });
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    c->thread = std::thread([this, raw] { Serve(raw); });
    conns_.push_back(std::move(c));
  }
}

bool FakeService::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

FakeAnswer FakeService::Choose(const FakeRequest& r) {
  std::shared_ptr<FakeHandler> handler;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(r.path);
    if (it != scripts_.end()) {
      if (!it->second.once.empty()) {
        FakeAnswer a = std::move(it->second.once.front());
        it->second.once.pop_front();
        return a;
      }
      handler = it->second.handler;
    }
  }
  if (handler) return (*handler)(r);
  return FakeAnswer{.status = 404,
                    .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                    .body = "404 page not found\n"};
}

void FakeService::Serve(Conn* c) {
  std::string buf;
  // Reads more bytes into buf; false at the end of the connection or a stop.
  auto fill = [&] {
    char chunk[16384];
    while (true) {
      pollfd p[2] = {{c->fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) return false;
      ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };

  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) {
        c->done = true;
        return;
      }
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    FakeRequest r;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) {
      SendAll(c->fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c->done = true;
      return;
    }
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
    std::string version = line.substr(s2 + 1);
    r.path = r.target.substr(0, r.target.find('?'));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string_view h(head.data() + pos, next - pos);
      size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        r.headers.emplace_back(std::string(h.substr(0, colon)), Trim(h.substr(colon + 1)));
      }
      pos = next + 2;
    }

    if (r.HasHeader("Transfer-Encoding")) {
      SendAll(c->fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c->done = true;
      return;
    }
    size_t length = 0;
    if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      if (ec != std::errc() || ptr != cl.data() + cl.size() || length > (64u << 20)) {
        SendAll(c->fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        c->done = true;
        return;
      }
    }
    if (EqualFold(r.Header("Expect"), "100-continue")) SendAll(c->fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (buf.size() < length) {
      if (!fill()) {
        c->done = true;
        return;
      }
    }
    r.body = buf.substr(0, length);
    buf.erase(0, length);
    bool keep_alive = version == "HTTP/1.1" && !EqualFold(r.Header("Connection"), "close");

    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();

    FakeAnswer a = Choose(r);
    if (a.delay.count() > 0 && !SleepUnlessStopped(a.delay)) {
      c->done = true;
      return;
    }
    if (a.drop) {
      shutdown(c->fd, SHUT_RDWR);
      c->done = true;
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    bool bodyless = a.status < 200 || a.status == 204 || a.status == 304;
    if (!bodyless && !FindHeader(a.headers, "Content-Length")) {
      // Any body set for a 1xx, 204 or 304 answer is left out and gets no Content-Length, while
      // other answers get one computed from the body unless the answer already gives one.
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    }
    if (!a.body.empty() && !FindHeader(a.headers, "Content-Type"))
      out += "Content-Type: application/json\r\n";
    out += "\r\n";
    if (!bodyless) out += a.body;
    // A failed send or a request that did not ask to keep the connection ends it here; otherwise
    // the loop goes on to the next request, which may already be waiting in buf.
    if (!SendAll(c->fd, out) || !keep_alive) {
      shutdown(c->fd, SHUT_RDWR);
      c->done = true;
      return;
    }
  }
}

}  // namespace tallywick::testsupport
