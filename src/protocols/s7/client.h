// An S7 client over ISO-on-TCP: one connection to one PLC, opened with
// Connect (TCP, ISO connection with the rack's and slot's TSAPs, PDU
// negotiation) and kept for later reads until Close or a failed exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/tcp_conn.h"
#include "protocols/s7/frame.h"

namespace tallywick::s7 {

// Opens the TCP connection to "host:port" within the context.
using Dial = std::function<Result<std::unique_ptr<TcpConn>>(const Context&, const std::string&)>;

// Where a Connect failed: the TCP connect, the ISO connection or the S7
// set-up. Attached to every Connect error.
enum class ConnectStage { kDial, kIso, kSetup };
struct ConnectError : ErrorDetail {
  ConnectStage Stage = ConnectStage::kDial;
};
// True when `err` is a Connect error of the TCP connect that ran out of time.
bool IsDialTimeout(const Error& err);
// True when `err` is a Connect error of the TCP connect that the host refused.
bool IsDialRefused(const Error& err);
// True when `err` is a Connect error of the TCP connect (any cause).
bool IsDialError(const Error& err);

class Client {
 public:
  Client(std::string address, int rack, int slot);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Connect and left alone afterwards.
  std::string Address;  // "host:port"
  int Rack = 0;
  int Slot = 0;
  Duration Timeout = std::chrono::seconds(5);  // limit for each exchange
  uint16_t RequestedPdu = kRequestedPdu;
  s7::Dial dial = DialTCP;

  // Opens the connection, bounded by the context (and Timeout per step).
  // Closes an open one first. On failure the error has a ConnectError.
  Error Connect(const Context& ctx);
  bool Connected() const;
  // The PDU length agreed with the PLC; 0 when not connected.
  int PduLength() const;

  // Reads 1 to 20 items in one request. The whole request fails on an I/O
  // error, a broken answer (both close the connection) or a refusal of the
  // PLC (a RequestError; the connection stays). An item the PLC refused
  // has its own code and text and leaves the connection open.
  Result<std::vector<ItemResult>> ReadMulti(const Context& ctx, std::span<const ReadItem> items);
  // `count` consecutive bytes of one area from `start` on, in as many
  // requests as the PDU needs. A refused item fails the read with the
  // PLC's text.
  Result<std::vector<uint8_t>> ReadArea(const Context& ctx, uint8_t area, uint16_t db, int start, int count);

  // Closes the connection if one is open. Waits for a running exchange.
  void Close();

 private:
  // One read request; mu must be held.
  Result<std::vector<ItemResult>> readLocked(const Context& ctx, std::span<const ReadItem> items);
  void setDeadline(const Context& ctx);

  // Guards the connection and its state; one exchange at a time.
  mutable std::mutex mu;
  std::unique_ptr<TcpConn> conn;
  int pdu = 0;
  uint16_t pduRef = 0;
};

}  // namespace tallywick::s7
