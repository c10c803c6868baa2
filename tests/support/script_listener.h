// The TCP side that the scripted byte-level servers share: it listens on
// 127.0.0.1 at a free port and hands each connection, one at a time, to the
// server's own code on its thread. Reads wait on the socket and on the stop,
// so a server never outlives its test.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tallywick::testsupport {

class ScriptListener {
 public:
  // Serves one accepted connection; the listener closes it afterwards.
  using Serve = std::function<void(int fd)>;

  // Listening at once, so the port is known; aborts when it cannot (the
  // test cannot run without its peer).
  ScriptListener();
  ~ScriptListener();
  ScriptListener(const ScriptListener&) = delete;
  ScriptListener& operator=(const ScriptListener&) = delete;

  // Starts accepting; call once, when everything `serve` uses is ready.
  void start(Serve serve);
  // Stops and waits for the thread; call before what `serve` uses goes.
  void stop();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const;
  // Waits (bounded) until at least `n` connections were closed, on the
  // server's side or after the client's close.
  bool WaitForClosed(int n) const;

  // True when `fd` has something to read; false once the listener stops.
  bool waitReadable(int fd) const;
  // Reads exactly `n` bytes; false when the client closed or the listener stopped.
  bool readAll(int fd, uint8_t* p, size_t n) const;
  // Sends every byte; false when the connection failed.
  static bool sendAll(int fd, const uint8_t* p, size_t n);

 private:
  void run(const Serve& serve);

  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards accepted_ and closed_
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  int closed_ = 0;
  std::thread thread_;
};

}  // namespace tallywick::testsupport
