// A TCP client connection with one deadline for reads and writes and a
// Cancel that another thread may call to end a blocked operation at once.
// The device protocol clients keep one open across requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tallywick {

// Given (wrapped) when a read, write or connect runs into its deadline.
const Error& ErrIOTimeout();  // "i/o timeout"
// Given (wrapped) when the other side closed the connection.
const Error& ErrPeerClosed();  // "connection closed by peer"

class TcpConn {
 public:
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Later reads and writes fail with ErrIOTimeout once `deadline` passes.
  void SetDeadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }

  // Writes all of `data`, or fails.
  Error Write(std::span<const uint8_t> data);
  // Fills all of `buf`, or fails.
  Error ReadFull(std::span<uint8_t> buf);

  // True when the other side has already closed the connection; never waits.
  // Unread data does not count: it is left for the next read.
  bool PeerClosed() const;

  // Makes the running and every later operation fail with ErrCanceled. Safe
  // from any thread while the connection exists; never blocks.
  void Cancel();

  // "host:port" as dialled.
  const std::string& address() const { return address_; }

  // The system's socket and the handles that let Cancel wake a wait; each
  // platform defines its own.
  struct Native;

 private:
  friend Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address);
  TcpConn(std::string address, std::unique_ptr<Native> native);

  enum class Ready { kRead, kWrite };
  // Waits until the socket is ready, the deadline passes or Cancel is
  // called; `op` names the operation in errors.
  Error waitReady(Ready what, const char* op) const;
  // The error of `op` for the system's error code `err`.
  Error opError(const char* op, int err) const;

  std::string address_;
  std::unique_ptr<Native> native_;
  // Set by Cancel from any thread; read by the thread running the
  // operation, hence atomic rather than under a lock.
  std::atomic<bool> canceled_{false};
  // Only the thread that runs the operations sets and reads it.
  std::optional<SteadyTime> deadline_;
};

// Connects to `address` ("host:port", "[v6]:port"), bounded by the context's
// deadline; cancelling the context ends the attempt at once. Name lookup
// itself is not cancellable: it is bounded by the system resolver.
Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address);

}  // namespace tallywick
