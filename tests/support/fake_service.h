// A fake of the service's device API for tests and the development tool.
//
// It is a small HTTP/1.1 server on 127.0.0.1 (a free port unless one is
// given) that records every request and answers as the test scripts it:
//
//   testsupport::FakeService fake;                   // listening at once
//   Client c = NewClient(fake.URL());                // "http://127.0.0.1:PORT"
//   fake.Answer("/api/v1/ping", {.status = 200});    // every later ping
//   fake.AnswerOnce("/api/v1/ping", {.status = 502}); // only the next one, first
//   fake.Handle("/api/v1/devices/pairings/claim",    // computed per request
//               [](const FakeRequest& r) { return FakeAnswer{.body = "{}"}; });
//   auto req = fake.WaitForRequest("/api/v1/ping", 1, std::chrono::seconds(5));
//   EXPECT_EQ(req->body, "...");
//
// An answer can also wait before answering (`delay`) or close the
// connection without answering (`drop`, after the delay). A request to a
// path with nothing scripted gets 404 "404 page not found". Scripts match
// the path without its query, for any method. Every method is thread-safe.
// The destructor stops the server: delayed answers are abandoned and open
// connections closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tallywick::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;  // "POST"
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  HeaderList headers;  // in the order received, names as sent
  std::string body;    // the raw body bytes

  // The first value of a header, names compared without case; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  // Extra header lines. "Content-Length" is added from the body unless set
  // here; "Content-Type: application/json" is added to a non-empty body
  // unless set here.
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // then close without answering
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

// The service's error body: {"error":{"code":..,"message":..,"requestId":..}}.
std::string ErrorBody(const std::string& code, const std::string& message, const std::string& requestId);

class FakeService {
 public:
  // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error
  // when the port cannot be bound.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:PORT", no trailing "/"

  // The standing answer for every later request to `path`.
  void Answer(const std::string& path, FakeAnswer answer);
  // Answers for the next requests to `path`, in the order queued, before
  // the standing answer or handler is used again.
  void AnswerOnce(const std::string& path, FakeAnswer answer);
  // A standing answer computed per request (called without any lock held,
  // possibly from several connections at once).
  void Handle(const std::string& path, FakeHandler handler);

  // Every request so far, in arrival order (optionally only one path's).
  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(const std::string& path) const;
  // Waits up to `limit` until `path` has had `n` requests (1-based) and
  // gives the n-th; nothing when the time ran out.
  std::optional<FakeRequest> WaitForRequest(const std::string& path, size_t n,
                                            std::chrono::milliseconds limit);

 private:
  struct Conn;
  struct Script {
    std::deque<FakeAnswer> once;
    std::shared_ptr<FakeHandler> handler;
  };

  void AcceptLoop();
  void Serve(Conn* c);
  FakeAnswer Choose(const FakeRequest& r);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  int port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // requests recorded, or stopping
  bool stopping_ = false;
  std::vector<FakeRequest> requests_;
  std::map<std::string, Script> scripts_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace tallywick::testsupport
