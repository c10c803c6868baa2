// A byte-level EtherNet/IP server whose answers a test scripts, for what the
// Logix test server won't produce on demand: broken lengths, answers for
// another connection or request, malformed batches, unknown types, silence.
// Listens on 127.0.0.1 at a free port; one connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/script_listener.h"

namespace tallywick::testsupport {

using LogixBytes = std::vector<uint8_t>;

// One encapsulation packet from the client.
struct LogixPacket {
  uint16_t command = 0;
  uint32_t session = 0;
  LogixBytes header;  // the 24 bytes as sent
  LogixBytes data;
  // SendUnitData: the sequence count and the Message Router request.
  uint16_t sequence = 0;
  LogixBytes request;
};

// What the server does with one packet: send `bytes`, then close if
// `close` is set. Nothing and no close is silence.
struct LogixScriptReply {
  LogixBytes bytes;
  bool close = false;
};

// An encapsulation answer to `p` carrying `data`, its length field set to
// `length` when given (a lie, for tests) or to the data's size.
LogixBytes EncapAnswer(const LogixPacket& p, const LogixBytes& data, uint32_t status = 0,
                       std::optional<uint16_t> length = std::nullopt);
// A Message Router reply.
LogixBytes MrAnswer(uint8_t service, uint8_t status, const LogixBytes& data = {});
// A SendUnitData answer to `p` carrying `reply` for connection `toId`.
LogixBytes UnitAnswer(const LogixPacket& p, uint32_t toId, uint16_t sequence, const LogixBytes& reply);

class ScriptedLogixServer {
 public:
  // `connected` answers each SendUnitData; register, Forward Open (granting
  // `size`) and Forward Close are answered as a controller would. The
  // client's T->O id is passed along for answers that must carry it.
  using Connected = std::function<LogixScriptReply(const LogixPacket&, uint32_t toId)>;
  ScriptedLogixServer(Connected connected, uint16_t size = 504);
  ~ScriptedLogixServer();
  ScriptedLogixServer(const ScriptedLogixServer&) = delete;
  ScriptedLogixServer& operator=(const ScriptedLogixServer&) = delete;

  std::string address() const { return listener_.address(); }

 private:
  void serveConnection(int fd);
  Connected connected_;
  uint16_t size_;
  ScriptListener listener_;  // last: it stops before the rest goes
};

}  // namespace tallywick::testsupport
