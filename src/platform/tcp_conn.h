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

 private:
  friend Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address);
  TcpConn(std::string address, int wake_read, int wake_write);

  // Waits until fd_ is ready for `events`, the deadline passes or Cancel is
  // called; `op` names the operation in errors.
  Error waitReady(short events, const char* op) const;
  Error opError(const char* op, int err) const;

  std::string address_;
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> canceled_{false};
  std::optional<SteadyTime> deadline_;
};

// Connects to `address` ("host:port", "[v6]:port"), bounded by the context's
// deadline; cancelling the context ends the attempt at once. Name lookup
// itself is not cancellable: it is bounded by the system resolver.
Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, const std::string& address);

}  // namespace tallywick
