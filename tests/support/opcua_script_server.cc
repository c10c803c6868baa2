/*
 * Encodes opc.tcp messages (Acknowledge, Error, chunks, response headers) for scripted replies,
 * and runs a server that cuts the incoming byte stream into whole chunks. For each chunk it pulls
 * out the type, sequence number, request id and service type, logs it under mu_, and hands it to
 * the test's handler. Opening wraps a handler so that Hello and OpenSecureChannel get standard
 * answers and everything else passes through. The chunk number restarts at 0 on each connection,
 * while chunks_ keeps growing across connections.
 */
#include "support/opcua_script_server.h"

#include <chrono>

namespace tallywick::testsupport {

namespace {

void U32(std::string& b, uint32_t v) {
  // Appends v little-endian, the byte order of opc.tcp integers.
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Reads the four bytes at `at` as little-endian, building from the highest byte down.
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Writes the message's final length into bytes 4 to 7, after the three-letter type and the
// chunk-type byte. Each builder calls it last, once the body is complete, and needs m to already
// hold those 8 bytes, which the first U32(m, 0) provides.
void SetSize(std::string& m) {
  uint32_t n = static_cast<uint32_t>(m.size());
  for (int i = 0; i < 4; i++) m[4 + i] = static_cast<char>(n >> (8 * i));
}

constexpr char kNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";

}  // namespace

std::string OpcuaAck(uint32_t receiveBuffer, uint32_t sendBuffer, uint32_t maxMessage, uint32_t maxChunks) {
  std::string m = "ACKF";
  U32(m, 0);
  // The first U32 is the size placeholder; this one is protocol version 0.
  U32(m, 0);
  U32(m, receiveBuffer);
  U32(m, sendBuffer);
  U32(m, maxMessage);
  U32(m, maxChunks);
  SetSize(m);
  return m;
}

std::string OpcuaErr(uint32_t code, const std::string& reason) {
  std::string m = "ERRF";
  U32(m, 0);
  U32(m, code);
  U32(m, static_cast<uint32_t>(reason.size()));
  m += reason;
  SetSize(m);
  return m;
}

std::string OpcuaChunk(const std::string& type, char chunkType, uint32_t channelId, uint32_t tokenId,
                       uint32_t sequence, uint32_t requestId, const std::string& body) {
  std::string m = type;
  m.push_back(chunkType);
  U32(m, 0);
  U32(m, channelId);
  if (type == "OPN") {
    // OPN carries the asymmetric security header: the policy URI with its length, then the sender
    // certificate and receiver thumbprint, both null (length 0xFFFFFFFF) under None. The other
    // types carry only the token id.
    U32(m, sizeof kNone - 1);
    m += kNone;
    U32(m, 0xFFFFFFFF);
    U32(m, 0xFFFFFFFF);
  } else {
    U32(m, tokenId);
  }
  U32(m, sequence);
  U32(m, requestId);
  m += body;
  SetSize(m);
  return m;
}

std::string OpcuaResponseStart(uint16_t typeId, uint32_t serviceResult) {
  std::string b;
  // Encoding byte 1 is followed by namespace byte 0 and the 16-bit id, low byte first.
  b.push_back(1);  // four-byte node id
  b.push_back(0);
  b.push_back(static_cast<char>(typeId & 0xFF));
  b.push_back(static_cast<char>(typeId >> 8));
  b.append(8, '\0');  // timestamp
  U32(b, 1);          // request handle
  U32(b, serviceResult);
  b.push_back(0);  // no diagnostics
  U32(b, 0xFFFFFFFF);  // no string table
  b.append(3, '\0');   // no additional header
  return b;
}

std::string OpcuaOpenBody(uint32_t channelId, uint32_t tokenId, uint32_t lifetimeMs) {
  std::string b = OpcuaResponseStart(449);
  U32(b, 0);  // protocol version
  U32(b, channelId);
  U32(b, tokenId);
  b.append(8, '\0');  // created at
  U32(b, lifetimeMs);
  U32(b, 0xFFFFFFFF);  // no server nonce
  return b;
}

ScriptedOpcuaServer::Handler ScriptedOpcuaServer::Opening(Handler rest, uint32_t lifetimeMs) {
  return [rest = std::move(rest), lifetimeMs](const OpcuaChunkIn& in, int n) -> OpcuaReply {
    if (in.type == "HEL") return {OpcuaAck(), false};
    if (in.type == "OPN") {
      // Sequence numbers start at 100 plus the chunk's number, so they rise across the connection.
      // The request id echoes the client's.
      return {OpcuaChunk("OPN", 'F', 7, 0, static_cast<uint32_t>(n) + 100, in.requestId, OpcuaOpenBody(7, 1, lifetimeMs)),
              false};
    }
    return rest(in, n);
  };
}

ScriptedOpcuaServer::ScriptedOpcuaServer(Handler handler) : handler_(std::move(handler)) {
  listener_.start([this](int fd) { serveConnection(fd); });
}

ScriptedOpcuaServer::~ScriptedOpcuaServer() { listener_.stop(); }

std::vector<OpcuaChunkIn> ScriptedOpcuaServer::chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

bool ScriptedOpcuaServer::WaitForChunks(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return chunks_.size() >= n; });
}

void ScriptedOpcuaServer::serveConnection(int fd) {
  auto readAll = [&](char* p, size_t want) { return listener_.readAll(fd, reinterpret_cast<uint8_t*>(p), want); };
  // number restarts at 0 for each connection.
  for (int number = 0;; number++) {
    std::string raw(8, '\0');
    if (!readAll(raw.data(), 8)) return;
    uint32_t size = Get32(raw, 4);
    // Fewer than 8 bytes cannot hold the header, and more than 16 MiB is not allocated. Either way
    // the connection ends without a reply.
    if (size < 8 || size > (1u << 24)) return;
    raw.resize(size);
    if (!readAll(raw.data() + 8, size - 8)) return;
    OpcuaChunkIn in;
    in.type = raw.substr(0, 3);
    in.chunkType = raw[3];
    in.raw = raw;
    if (in.type == "OPN" || in.type == "MSG" || in.type == "CLO") {
      // 12 is the 8-byte message header plus the 4-byte channel id. For OPN, the three
      // length-prefixed fields are skipped, with a null length counting as empty: a policy URI of
      // L bytes and two nulls give at = 12 + 4 + L + 4 + 4. MSG and CLO skip only the token id.
      size_t at = 12;
      if (in.type == "OPN") {
        for (int i = 0; i < 3 && at + 4 <= raw.size(); i++) {
          uint32_t n = Get32(raw, at);
          at += 4 + (n == 0xFFFFFFFF ? 0 : n);
        }
      } else {
        at += 4;
      }
      if (at + 8 <= raw.size()) {
        in.sequence = Get32(raw, at);
        in.requestId = Get32(raw, at + 4);
        // The type id is read only when the body starts with encoding byte 1. Its id is then the
        // two bytes after the namespace byte, little-endian; any other encoding leaves serviceType
        // 0.
        if (at + 12 <= raw.size() && raw[at + 8] == 1) {
          in.serviceType = static_cast<uint16_t>(static_cast<uint8_t>(raw[at + 10]) |
                                                 (static_cast<uint8_t>(raw[at + 11]) << 8));
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(in);
    }
    cv_.notify_all();
    // The handler runs after the chunk is logged and without the lock held, so WaitForChunks can
    // already return.
    OpcuaReply reply = handler_(in, number);
    if (!ScriptListener::sendAll(fd, reinterpret_cast<const uint8_t*>(reply.bytes.data()), reply.bytes.size())) return;
    if (reply.close) return;
  }
}

}  // namespace tallywick::testsupport
