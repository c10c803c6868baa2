/*
 * Builds and parses the S7 frames of a scripted test server. ParseFrame splits each incoming frame
 * into an S7Request, the S7* builders put TPKT and COTP framing around answers, and ItemFromMemory
 * turns a requested item into bytes from a flat memory vector. serveConnection reads one
 * length-prefixed frame at a time on the listener's thread, records it under mu_, hands it to the
 * handler and sends the reply. PlcHandler combines the builders into a handler that acts as a
 * minimal PLC.
 */
#include "support/s7_script_server.h"

#include <chrono>

namespace tallywick::testsupport {

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Big-endian read that yields 0 instead of reading past the end, e.g. a 3-byte buffer read at 2.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Takes a frame apart as far as it makes sense; anything odd is kOther.
S7Request ParseFrame(std::vector<uint8_t> raw) {
  S7Request r;
  r.raw = std::move(raw);
  const std::vector<uint8_t>& f = r.raw;
  if (f.size() < 7) return r;
  // Byte 5 is the COTP type byte after the 4-byte TPKT header and the COTP length byte; any value
  // with high nibble 0xE0 is taken as a connect.
  if ((f[5] & 0xF0) == 0xE0) {
    r.kind = S7Request::Kind::kConnect;
    // Options from 11 are code, length, value; the loop stops once an option's declared length
    // runs past the frame, keeping any TSAP already found.
    for (size_t at = 11; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1]) {
      if (f[at] == 0xC1 && f[at + 1] == 2) r.localTsap = Get16(f, at + 2);
      if (f[at] == 0xC2 && f[at + 1] == 2) r.remoteTsap = Get16(f, at + 2);
    }
    return r;
  }
  // TPKT (4), COTP data (3), S7 job header (10), parameter.
  if (f[5] != 0xF0 || f.size() < 19 || f[7] != 0x32 || f[8] != 0x01) return r;
  r.pduRef = Get16(f, 11);
  if (f[17] == 0xF0 && f.size() >= 25) {
    r.kind = S7Request::Kind::kSetup;
    r.pduLength = Get16(f, 23);
  } else if (f[17] == 0x04) {
    r.kind = S7Request::Kind::kRead;
    // f[18] announces the item count and each item takes 12 bytes from 19; a short frame ends the
    // loop early, so items can be fewer than announced.
    for (size_t i = 0, at = 19; i < f[18] && at + 12 <= f.size(); i++, at += 12) {
      S7ItemAsked s;
      s.transport = f[at + 3];
      s.count = Get16(f, at + 4);
      s.db = Get16(f, at + 6);
      s.area = f[at + 8];
      // Three big-endian bytes in bits: 00 00 13 is 19, byte 2 bit 3.
      s.bitAddress = static_cast<uint32_t>(f[at + 9]) << 16 | f[at + 10] << 8 | f[at + 11];
      r.items.push_back(s);
    }
  }
  return r;
}

}  // namespace

// The TPKT length counts its own 4 bytes and the 3 COTP bytes, so a 12-byte PDU is sent with
// length 19 (00 13).
std::vector<uint8_t> S7Frame(const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> f = {0x03, 0x00};
  Put16(f, static_cast<uint16_t>(7 + pdu.size()));
  f.insert(f.end(), {0x02, 0xF0, 0x80});
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

std::vector<uint8_t> S7ConnectConfirm() {
  return {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x07, 0x00,
          0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x01};
}

std::vector<uint8_t> S7AckData(uint16_t ref, const std::vector<uint8_t>& param,
                               const std::vector<uint8_t>& data, uint8_t errClass, uint8_t errCode) {
  std::vector<uint8_t> p = {0x32, 0x03, 0x00, 0x00};
  Put16(p, ref);
  Put16(p, static_cast<uint16_t>(param.size()));
  Put16(p, static_cast<uint16_t>(data.size()));
  p.push_back(errClass);
  p.push_back(errCode);
  p.insert(p.end(), param.begin(), param.end());
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<uint8_t> S7Refusal(uint16_t ref, uint8_t errClass, uint8_t errCode) {
  std::vector<uint8_t> p = S7AckData(ref, {}, {}, errClass, errCode);
  // Byte 1 is the ROSCTR, so the empty ack becomes the ROSCTR 2 refusal.
  p[1] = 0x02;
  return S7Frame(p);
}

std::vector<uint8_t> S7SetupAnswer(uint16_t ref, uint16_t pdu) {
  std::vector<uint8_t> param = {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01};
  Put16(param, pdu);
  return S7Frame(S7AckData(ref, param, {}));
}

std::vector<uint8_t> S7ReadAnswer(uint16_t ref, const std::vector<S7ItemAnswer>& items) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < items.size(); i++) {
    const S7ItemAnswer& it = items[i];
    data.push_back(it.code);
    data.push_back(it.transport);
    Put16(data, it.length);
    data.insert(data.end(), it.data.begin(), it.data.end());
    // Odd data gets one zero fill byte only when another item follows; the last item ends
    // unpadded.
    if (it.data.size() % 2 == 1 && i + 1 < items.size()) data.push_back(0);
  }
  return S7Frame(S7AckData(ref, {0x04, static_cast<uint8_t>(items.size())}, data));
}

S7ItemAnswer ItemFromMemory(const S7ItemAsked& item, const std::vector<uint8_t>& memory) {
  S7ItemAnswer a;
  size_t byte = item.bitAddress / 8;
  // Transport 0x01 reads one bit; an address past memory reads 0 rather than failing, answered as
  // transport 0x03, length 1.
  if (item.transport == 0x01) {
    a.transport = 0x03;
    a.length = 1;
    uint8_t v = byte < memory.size() ? memory[byte] : 0;
    a.data = {static_cast<uint8_t>((v >> (item.bitAddress % 8)) & 1)};
    return a;
  }
  // Other transports take count as bytes; a range past memory gets code 0x05 and no data, a
  // fitting one reports its length in bits, e.g. count 4 gives 32.
  if (byte + item.count > memory.size()) return S7ItemAnswer{0x05, 0x00, 0, {}};
  a.length = static_cast<uint16_t>(item.count * 8);
  a.data.assign(memory.begin() + static_cast<ptrdiff_t>(byte),
                memory.begin() + static_cast<ptrdiff_t>(byte + item.count));
  return a;
}

ScriptedS7Server::Handler ScriptedS7Server::PlcHandler(
    uint16_t pdu, std::vector<uint8_t> memory, std::function<std::optional<S7Reply>(const S7Request&)> read) {
  return [pdu, memory = std::move(memory), read = std::move(read)](const S7Request& req, int) {
    switch (req.kind) {
      case S7Request::Kind::kConnect:
        return S7Reply{S7ConnectConfirm()};
      case S7Request::Kind::kSetup:
        return S7Reply{S7SetupAnswer(req.pduRef, pdu)};
      case S7Request::Kind::kRead: {
        if (read) {
          if (auto r = read(req)) return *r;
        }
        std::vector<S7ItemAnswer> items;
        for (const auto& s : req.items) items.push_back(ItemFromMemory(s, memory));
        return S7Reply{S7ReadAnswer(req.pduRef, items)};
      }
      case S7Request::Kind::kOther:
        break;
    }
    return S7Reply{{}, true};
  };
}

ScriptedS7Server::ScriptedS7Server(Handler handler) : handler_(std::move(handler)) {
  listener_.start([this](int fd) { serveConnection(fd); });
}

// Stopping in the body joins the serving thread before handler_ and requests_ are destroyed.
ScriptedS7Server::~ScriptedS7Server() { listener_.stop(); }

std::vector<S7Request> ScriptedS7Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedS7Server::serveConnection(int fd) {
  auto readAll = [&](uint8_t* p, size_t want) { return listener_.readAll(fd, p, want); };
  for (;;) {
    std::vector<uint8_t> frame(4);
    if (!readAll(frame.data(), 4)) return;
    // The length includes the 4 header bytes already read; below 4 the remainder would go
    // negative, so the connection ends.
    size_t length = Get16(frame, 2);
    if (length < 4) return;
    frame.resize(length);
    if (!readAll(frame.data() + 4, length - 4)) return;
    S7Request req = ParseFrame(std::move(frame));
    int number;
    {
      std::lock_guard lock(mu_);
      number = static_cast<int>(requests_.size());
      // Recorded before the handler runs, so even a closed or silent frame shows in requests();
      // number counts across all connections.
      requests_.push_back(req);
    }
    cv_.notify_all();
    // Called outside mu_, so the handler may call requests() without deadlock; empty bytes send
    // nothing and the loop reads on.
    S7Reply reply = handler_(req, number);
    if (!ScriptListener::sendAll(fd, reply.bytes.data(), reply.bytes.size())) return;
    if (reply.close) return;
  }
}

}  // namespace tallywick::testsupport
