/*
 * Runs a scripted EtherNet/IP peer. Each connection reads 24-byte encapsulation headers and their
 * data, answers registration and the unconnected Forward Open and other requests itself, and hands
 * each SendUnitData packet, with the connection's T->O id, to the test's callback. The callback's
 * bytes are sent back as they are. EncapAnswer, MrAnswer and UnitAnswer build these byte replies
 * for both the built-in answers and the callbacks. toId is kept per connection, so a callback sees
 * the id from that connection's last Forward Open, or 0 before any.
 */
#include "support/logix_script_server.h"

#include <cstring>

namespace tallywick::testsupport {

namespace {

// Little-endian readers and writers, least significant byte first: W16 of 0x1234 appends 34 12.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }
void W16(LogixBytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void W32(LogixBytes& b, uint32_t v) {
  W16(b, v & 0xFFFF);
  W16(b, v >> 16);
}

}  // namespace

// Starts from the client's own 24-byte header, so command, session and sender context echo back;
// bytes 2-3 take the length, and memcpy puts the status into bytes 8-11 in host byte order.
LogixBytes EncapAnswer(const LogixPacket& p, const LogixBytes& data, uint32_t status, std::optional<uint16_t> length) {
  LogixBytes b = p.header;
  uint16_t len = length ? *length : static_cast<uint16_t>(data.size());
  b[2] = static_cast<uint8_t>(len), b[3] = static_cast<uint8_t>(len >> 8);
  // For a registration, bytes 4-7 become the session handle 0x42 instead of echoing the request's.
  if (p.command == 0x65) b[4] = 0x42, b[5] = b[6] = b[7] = 0;
  std::memcpy(&b[8], &status, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The reply service is the request's with the top bit set (0x5B answers as 0xDB); byte 1 is 0 and
// byte 3, the extended status count, is always 0 here.
LogixBytes MrAnswer(uint8_t service, uint8_t status, const LogixBytes& data) {
  LogixBytes b = {static_cast<uint8_t>(service | 0x80), 0, status, 0};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Six zero bytes, an item count of 2, an 0xA1 item carrying toId, then an 0xB1 item whose length
// counts the 2-byte sequence ahead of reply: the same 22-byte layout serveConnection parses for
// SendUnitData.
LogixBytes UnitAnswer(const LogixPacket& p, uint32_t toId, uint16_t sequence, const LogixBytes& reply) {
  LogixBytes d = {0, 0, 0, 0, 0, 0};
  W16(d, 2);
  W16(d, 0xA1), W16(d, 4), W32(d, toId);
  W16(d, 0xB1), W16(d, static_cast<uint32_t>(reply.size() + 2)), W16(d, sequence);
  d.insert(d.end(), reply.begin(), reply.end());
  return EncapAnswer(p, d);
}

ScriptedLogixServer::ScriptedLogixServer(Connected connected, uint16_t size)
    : connected_(std::move(connected)), size_(size) {
  listener_.start([this](int fd) { serveConnection(fd); });
}

ScriptedLogixServer::~ScriptedLogixServer() { listener_.stop(); }

// Ends on a failed read, a 0x66 packet, a failed send or a reply that sets close; a command not
// handled below leaves r empty, so nothing is sent and the next packet is read.
void ScriptedLogixServer::serveConnection(int fd) {
  uint32_t toId = 0;
  while (true) {
    LogixPacket p;
    p.header.resize(24);
    if (!listener_.readAll(fd, p.header.data(), 24)) break;
    p.command = U16(p.header.data());
    p.session = U32(&p.header[4]);
    // The data length comes from header bytes 2-3; a zero length reads nothing more.
    p.data.resize(U16(&p.header[2]));
    if (!p.data.empty() && !listener_.readAll(fd, p.data.data(), p.data.size())) break;
    LogixScriptReply r;
    if (p.command == 0x65) {
      r.bytes = EncapAnswer(p, {1, 0, 0, 0});
    } else if (p.command == 0x66) {
      break;
    } else if (p.command == 0x6F && p.data.size() > 16) {
      const uint8_t* m = &p.data[16];
      LogixBytes out;
      // d skips the service, path size and 4-byte path; the client's T->O id at d+6 is kept as
      // toId and echoed second in the grant.
      if (m[0] == 0x5B || m[0] == 0x54) {
        const uint8_t* d = m + 6;
        toId = U32(d + 6);
        W32(out, 0xABCD0001);
        W32(out, toId);
        // Bytes 10-18 of the request data are echoed, then two fixed 2000000 values and two zero
        // bytes.
        out.insert(out.end(), d + 10, d + 18);
        W32(out, 2000000), W32(out, 2000000);
        out.push_back(0), out.push_back(0);
        bool large = m[0] == 0x5B;
        // The size sits at d+26, the low 16 bits of a 32-bit field for 0x5B or the low 9 bits of a
        // 16-bit field otherwise; e.g. 0x43F8 asks for 0x1F8 = 504, within the default size_,
        // while a larger ask gets status 0x01 with no data.
        uint32_t asked = large ? (U32(d + 26) & 0xFFFF) : (U16(d + 26) & 0x1FF);
        out = asked > size_ ? MrAnswer(m[0], 0x01) : MrAnswer(m[0], 0, out);
      } else {
        // Any other unconnected service gets success and ten zero bytes.
        out = MrAnswer(m[0], 0, LogixBytes(10, 0));
      }
      LogixBytes d = {0, 0, 0, 0, 0, 0};
      W16(d, 2), W16(d, 0), W16(d, 0), W16(d, 0xB2), W16(d, static_cast<uint32_t>(out.size()));
      d.insert(d.end(), out.begin(), out.end());
      r.bytes = EncapAnswer(p, d);
    } else if (p.command == 0x70 && p.data.size() >= 22) {
      // Bytes 20-21 hold the sequence count and the request follows from byte 22; shorter packets
      // fall through with nothing sent.
      p.sequence = U16(&p.data[20]);
      p.request.assign(p.data.begin() + 22, p.data.end());
      r = connected_(p, toId);
    }
    if (!r.bytes.empty() && !ScriptListener::sendAll(fd, r.bytes.data(), r.bytes.size())) break;
    if (r.close) break;
  }
}

}  // namespace tallywick::testsupport
