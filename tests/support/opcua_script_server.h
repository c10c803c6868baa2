// A byte-level opc.tcp server whose answers a test scripts, for what a real
// server won't do on demand: error messages, aborted and oversized chunks,
// answers split into many chunks, wrong sequence numbers and request ids,
// silence. It listens on 127.0.0.1 at a free port and serves one
// connection at a time, security None only. Its framing is written apart
// from the client's so that the two don't share a mistake.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/script_listener.h"

namespace tallywick::testsupport {

// One chunk from the client, whole, with the fields a script looks at.
struct OpcuaChunkIn {
  std::string type;  // "HEL", "OPN", "MSG", "CLO"
  char chunkType = 'F';
  uint32_t requestId = 0;     // OPN, MSG, CLO
  uint32_t sequence = 0;      // OPN, MSG, CLO
  uint16_t serviceType = 0;   // the request's encoding id (four-byte node id), first chunk only
  std::string raw;
};

struct OpcuaReply {
  std::string bytes;
  bool close = false;
};

// An Acknowledge with the given sizes.
std::string OpcuaAck(uint32_t receiveBuffer = 65536, uint32_t sendBuffer = 65536, uint32_t maxMessage = 0,
                     uint32_t maxChunks = 0);
// An ERR message.
std::string OpcuaErr(uint32_t code, const std::string& reason);
// One MSG or OPN chunk under security None carrying `body` after the
// sequence header; the size field is filled in.
std::string OpcuaChunk(const std::string& type, char chunkType, uint32_t channelId, uint32_t tokenId,
                       uint32_t sequence, uint32_t requestId, const std::string& body);
// An OpenSecureChannel answer body (type id on) granting `lifetimeMs`.
std::string OpcuaOpenBody(uint32_t channelId, uint32_t tokenId, uint32_t lifetimeMs);
// The type id and a good response header, to put before an answer's fields.
std::string OpcuaResponseStart(uint16_t typeId, uint32_t serviceResult = 0);

class ScriptedOpcuaServer {
 public:
  // `handler` gets each chunk and its 0-based number on its connection.
  using Handler = std::function<OpcuaReply(const OpcuaChunkIn&, int)>;

  explicit ScriptedOpcuaServer(Handler handler);
  ~ScriptedOpcuaServer();
  ScriptedOpcuaServer(const ScriptedOpcuaServer&) = delete;
  ScriptedOpcuaServer& operator=(const ScriptedOpcuaServer&) = delete;

  std::string endpoint() const { return "opc.tcp://" + listener_.address(); }
  std::vector<OpcuaChunkIn> chunks() const;
  // Waits up to 10 s until at least `n` chunks arrived.
  bool WaitForChunks(size_t n) const;

  // Answers Hello and OpenSecureChannel as a server would (channel 7, token
  // 1, `lifetimeMs`) and passes everything else to `rest`.
  static Handler Opening(Handler rest, uint32_t lifetimeMs = 600000);

 private:
  void serveConnection(int fd);

  Handler handler_;
  mutable std::mutex mu_;  // guards chunks_
  mutable std::condition_variable cv_;
  std::vector<OpcuaChunkIn> chunks_;
  ScriptListener listener_;  // last: it stops before the rest goes
};

}  // namespace tallywick::testsupport
