// A byte-level S7 (ISO-on-TCP) server whose answers a test scripts, for the
// cases a real PLC or snap7 will not produce on demand: request refusals,
// unknown error codes, truncated and oversized answers, small PDUs, silence,
// dropped links. It listens on 127.0.0.1 at a free port and serves one
// connection at a time. Its frame handling is written apart from the
// client's so that the two don't share a mistake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/script_listener.h"

namespace tallywick::testsupport {

// One variable of a read request as it arrived.
struct S7ItemAsked {
  uint8_t transport = 0;
  uint16_t count = 0;
  uint16_t db = 0;
  uint8_t area = 0;
  uint32_t bitAddress = 0;  // byte * 8 + bit
};

// One frame from the client.
struct S7Request {
  enum class Kind { kConnect, kSetup, kRead, kOther };
  Kind kind = Kind::kOther;
  uint16_t localTsap = 0;   // connect: the calling TSAP
  uint16_t remoteTsap = 0;  // connect: the called TSAP
  uint16_t pduRef = 0;      // setup and read
  uint16_t pduLength = 0;   // setup: the length asked for
  std::vector<S7ItemAsked> items;
  std::vector<uint8_t> raw;  // the whole frame
};

// What the server does with one frame: send `bytes`, then close the
// connection if `close` is set. Empty bytes and no close is silence.
struct S7Reply {
  std::vector<uint8_t> bytes;
  bool close = false;
};

// One item of a read answer: the return code, the transport size and
// length field as sent, and the data bytes.
struct S7ItemAnswer {
  uint8_t code = 0xFF;
  uint8_t transport = 0x04;
  uint16_t length = 0;
  std::vector<uint8_t> data;
};

// TPKT and COTP data headers around an S7 PDU.
std::vector<uint8_t> S7Frame(const std::vector<uint8_t>& pdu);
// The connection confirm for any connection request.
std::vector<uint8_t> S7ConnectConfirm();
// An acknowledgement PDU (ROSCTR 3) with the given parts and error fields.
std::vector<uint8_t> S7AckData(uint16_t ref, const std::vector<uint8_t>& param,
                               const std::vector<uint8_t>& data, uint8_t errClass = 0, uint8_t errCode = 0);
// A refusal of the whole request (ROSCTR 2, no parameter).
std::vector<uint8_t> S7Refusal(uint16_t ref, uint8_t errClass, uint8_t errCode);
// The set-up answer granting `pdu` bytes, framed.
std::vector<uint8_t> S7SetupAnswer(uint16_t ref, uint16_t pdu);
// A read answer carrying `items`, framed, with fill bytes between items.
std::vector<uint8_t> S7ReadAnswer(uint16_t ref, const std::vector<S7ItemAnswer>& items);
// A good item answer for a request item, its bytes taken from `memory`
// (indexed by byte address; bits read the addressed bit).
S7ItemAnswer ItemFromMemory(const S7ItemAsked& item, const std::vector<uint8_t>& memory);

class ScriptedS7Server {
 public:
  // `handler` gets each frame and its 0-based number across all
  // connections; it runs on the server's thread.
  using Handler = std::function<S7Reply(const S7Request&, int)>;

  explicit ScriptedS7Server(Handler handler);
  ~ScriptedS7Server();
  ScriptedS7Server(const ScriptedS7Server&) = delete;
  ScriptedS7Server& operator=(const ScriptedS7Server&) = delete;

  int port() const { return listener_.port(); }
  std::string address() const { return listener_.address(); }
  int accepted() const { return listener_.accepted(); }
  std::vector<S7Request> requests() const;
  // Waits until the server has closed at least `n` connections.
  bool WaitForClosed(int n) const { return listener_.WaitForClosed(n); }

  // A handler that confirms connections, grants `pdu` and answers reads
  // from `memory` (every area alike), passing reads through `read` first
  // when it is set and answers.
  static Handler PlcHandler(uint16_t pdu, std::vector<uint8_t> memory,
                            std::function<std::optional<S7Reply>(const S7Request&)> read = {});

 private:
  void serveConnection(int fd);

  Handler handler_;
  mutable std::mutex mu_;  // guards requests_
  mutable std::condition_variable cv_;
  std::vector<S7Request> requests_;
  ScriptListener listener_;  // last: it stops before the rest goes
};

}  // namespace tallywick::testsupport
