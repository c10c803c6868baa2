// A byte-level Modbus TCP server whose answers a test scripts, for the cases
// a real device peer will not produce on demand: stale transaction ids,
// wrong function codes, short or broken frames, silence, dropped links.
// It listens on 127.0.0.1 at a free port and serves one connection at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/script_listener.h"

namespace tallywick::testsupport {

// One request as it arrived.
struct ModbusRequestFrame {
  uint16_t txID = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;
  uint8_t unit = 0;
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t quantity = 0;
};

// What the server does with one request: send `bytes` as they are, then
// close the connection if `close` is set. Empty bytes and no close means
// silence: the request is left unanswered.
struct ScriptedReply {
  std::vector<uint8_t> bytes;
  bool close = false;
};

// An answer frame: the 7-byte header (length = pdu size + 1) and the PDU.
std::vector<uint8_t> AnswerFrame(uint16_t txID, uint8_t unit, const std::vector<uint8_t>& pdu);
// The PDU of a normal register answer: function, byte count, registers.
std::vector<uint8_t> RegistersPdu(uint8_t function, const std::vector<uint16_t>& regs);
// The normal answer to `req` carrying `regs`, with the request's ids.
std::vector<uint8_t> RegistersAnswer(const ModbusRequestFrame& req, const std::vector<uint16_t>& regs);
// Concatenates frames.
std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts);

class ScriptedModbusServer {
 public:
  // `handler` gets each request and its 0-based number across all
  // connections; it runs on the server's thread.
  using Handler = std::function<ScriptedReply(const ModbusRequestFrame&, int)>;

  explicit ScriptedModbusServer(Handler handler);
  ~ScriptedModbusServer();
  ScriptedModbusServer(const ScriptedModbusServer&) = delete;
  ScriptedModbusServer& operator=(const ScriptedModbusServer&) = delete;

  int port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }
  // Connections accepted so far.
  int accepted() const { return listener_.accepted(); }
  std::vector<ModbusRequestFrame> requests() const;
  // Waits until at least `n` requests have arrived (bounded, for tests that
  // act while a request is pending).
  bool WaitForRequests(size_t n) const;
  // Waits until the server has closed at least `n` connections (its side or
  // after the client's close).
  bool WaitForClosed(int n) const { return listener_.WaitForClosed(n); }

 private:
  void serveConnection(int fd);

  Handler handler_;
  mutable std::mutex mu_;  // guards requests_
  mutable std::condition_variable cv_;
  std::vector<ModbusRequestFrame> requests_;
  ScriptListener listener_;  // last: it stops before the rest goes
};

}  // namespace tallywick::testsupport
