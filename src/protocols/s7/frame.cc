/*
 * Builds the request frames and checks the answers of S7 over ISO-on-TCP as pure byte work, with
 * every multi-byte field big-endian. The set-up and read requests are an S7 PDU behind a TPKT
 * header and a COTP data header. The connection request is a TPKT header and a COTP connection
 * request alone. ReadTpkt reads one TPKT, and ReadS7Pdu joins COTP data TPDUs into one PDU; both
 * bound each length before allocating for it. CheckAnswer checks the S7 header shared by the
 * set-up and read answers before ParseSetupAnswer or ParseReadAnswer take the parameter and data
 * parts apart. A whole-request refusal comes back as a RequestError, and an item's refusal as a
 * code and text in its ItemResult.
 */
#include "protocols/s7/frame.h"

#include "core/format.h"

namespace tallywick::s7 {

namespace {

constexpr uint8_t kProtocolId = 0x32;
constexpr uint8_t kJob = 0x01;
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kAckData = 0x03;
constexpr uint8_t kFunctionSetup = 0xF0;
constexpr uint8_t kFunctionRead = 0x04;
constexpr uint8_t kCotpConnectRequest = 0xE0;
constexpr uint8_t kCotpConnectConfirm = 0xD0;
constexpr uint8_t kCotpDisconnectRequest = 0x80;
constexpr uint8_t kCotpData = 0xF0;
constexpr uint8_t kCotpLastData = 0x80;
constexpr size_t kJobHeader = 10;
constexpr size_t kAnswerHeader = 12;
constexpr size_t kItemRequestSize = 12;

// Reads the big-endian 16-bit value at p; the caller must have checked that two bytes are there.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Puts the TPKT header and the COTP data header in front of an S7 PDU.
std::vector<uint8_t> DataFrame(const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> f = {0x03, 0x00};
  // The TPKT length counts the whole frame, headers included. A 31-byte PDU gives 4 + 3 + 31 = 38.
  PutBe16(f, static_cast<uint16_t>(kTpktHeader + kCotpDataHeader + pdu.size()));
  f.insert(f.end(), {0x02, kCotpData, kCotpLastData});
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// Puts pduRef at bytes 4 and 5 and the parameter length at bytes 6 and 7, the same offsets
// CheckAnswer reads in an answer.
std::vector<uint8_t> JobHeader(uint16_t pduRef, uint16_t paramLength) {
  std::vector<uint8_t> h = {kProtocolId, kJob, 0x00, 0x00};
  PutBe16(h, pduRef);
  PutBe16(h, paramLength);
  PutBe16(h, 0);  // no data part
  return h;
}

Error Short() { return Error::New("s7: the answer is too short"); }
Error Mismatch() { return Error::New("s7: the answer doesn't match the request"); }

// Checks the header of an answer PDU to `function` and gives its parameter
// and data parts.
Error CheckAnswer(std::span<const uint8_t> pdu, uint16_t pduRef, uint8_t function,
                  std::span<const uint8_t>* param, std::span<const uint8_t>* data) {
  // The first 10 bytes are enough to read the protocol id and the message type. Only an ack with
  // data carries the 2 error bytes, which is why 12 bytes are asked for before the lengths are
  // read.
  if (pdu.size() < kJobHeader) return Short();
  if (pdu[0] != kProtocolId) return Errorf("s7: the answer is not S7 (protocol id 0x%02x)", pdu[0]);
  if (pdu[1] != kAck && pdu[1] != kAckData) return Mismatch();
  if (pdu.size() < kAnswerHeader) return Short();
  size_t paramLength = Be16(&pdu[6]);
  size_t dataLength = Be16(&pdu[8]);
  // The two lengths must add up to the exact PDU size, so the subspans taken below never run past
  // its end.
  if (kAnswerHeader + paramLength + dataLength != pdu.size()) {
    return Errorf("s7: the answer's lengths don't add up (%d parameter and %d data bytes in %d)", paramLength,
                  dataLength, pdu.size() - kAnswerHeader);
  }
  // The reference is compared before the error bytes. A refusal answering some other request is
  // therefore a Mismatch, which closes the connection, rather than a RequestError.
  if (Be16(&pdu[4]) != pduRef) return Mismatch();
  if (pdu[10] != 0 || pdu[11] != 0) return NewRequestError(pdu[10], pdu[11]);
  *param = pdu.subspan(kAnswerHeader, paramLength);
  *data = pdu.subspan(kAnswerHeader + paramLength);
  // The first parameter byte must name the function that was asked for; an empty parameter part is
  // refused here.
  if (param->empty() || (*param)[0] != function) return Mismatch();
  return {};
}

// The number of data bytes an item's length field stands for, by the
// answer's transport size; -1 for a size we don't know.
int DataBytes(uint8_t transport, uint16_t length) {
  switch (transport) {
    case 0x03:  // bits
    case 0x04:  // bytes, words, double words: length in bits
    case 0x05:  // integers: length in bits
      // A length in bits is rounded up to whole bytes. 1 bit gives 1 byte, and 16 bits give 2.
      return (length + 7) / 8;
    case 0x07:  // reals: length in bytes
    case 0x09:  // octet strings: length in bytes
      return length;
    default:
      return -1;
  }
}

}  // namespace

// Rack 0, slot 2 gives 0x0102; rack 1, slot 3 gives 0x0100 + 32 + 3 = 0x0123.
uint16_t RemoteTsap(int rack, int slot) { return static_cast<uint16_t>(0x0100 + rack * 32 + slot); }

// Only three class and code pairs get their own wording, but every refusal keeps its class and
// code in the RequestError detail.
Error NewRequestError(uint8_t errorClass, uint8_t code) {
  const char* what = "function refused";
  if (errorClass == 0x81 && code == 0x04) {
    what = "function not available";
  } else if (errorClass == 0x85 && code == 0x00) {
    what = "the request is longer than the PDU";
  } else if (errorClass == 0x87 && code == 0x04) {
    what = "access denied";
  }
  RequestError detail;
  detail.Class = errorClass;
  detail.Code = code;
  return Error::WithDetail(Sprintf("s7: the PLC refused the request: %s (error class 0x%02x, code 0x%02x)",
                                   what, errorClass, code),
                           detail);
}

bool IsFunctionNotAvailable(const Error& err) {
  auto* d = err.As<RequestError>();
  return d != nullptr && d->Class == 0x81 && d->Code == 0x04;
}

std::string ItemCodeText(uint8_t code) {
  switch (code) {
    case 0x01:
      return "hardware fault";
    case 0x03:
      return "access to the object not allowed";
    case kItemOutOfRange:
      return "address out of range";
    case 0x06:
      return "data type not supported";
    case 0x07:
      return "data type inconsistent";
    case kItemNoSuchObject:
      return "object does not exist";
    default:
      // Codes without a name of their own still show their value in hex.
      return Sprintf("item refused with return code 0x%02x", code);
  }
}

std::vector<uint8_t> BuildConnectRequest(uint16_t localTsap, uint16_t remoteTsap) {
  // The length 22 is the 4-byte TPKT header plus an 18-byte COTP part. That part's first byte, 17,
  // counts the 17 bytes that follow it.
  std::vector<uint8_t> f = {0x03, 0x00, 0x00, 22};
  f.insert(f.end(), {17, kCotpConnectRequest, 0x00, 0x00, 0x00, 0x01, 0x00});
  f.insert(f.end(), {0xC1, 2});
  PutBe16(f, localTsap);
  f.insert(f.end(), {0xC2, 2});
  PutBe16(f, remoteTsap);
  f.insert(f.end(), {0xC0, 1, 0x0A});  // TPDU size 1024
  return f;
}

std::vector<uint8_t> BuildSetupRequest(uint16_t pduRef, uint16_t pduLength) {
  // The parameter length is 8: the 6 bytes inserted next plus the 2-byte PDU length.
  // ParseSetupAnswer reads the granted length from that same offset 6.
  std::vector<uint8_t> pdu = JobHeader(pduRef, 8);
  pdu.insert(pdu.end(), {kFunctionSetup, 0x00, 0x00, 0x01, 0x00, 0x01});  // one job in flight each way
  PutBe16(pdu, pduLength);
  return DataFrame(pdu);
}

std::vector<uint8_t> BuildReadRequest(uint16_t pduRef, std::span<const ReadItem> items) {
  // The parameter is the function byte, the item count and 12 bytes for each item.
  std::vector<uint8_t> pdu = JobHeader(pduRef, static_cast<uint16_t>(2 + kItemRequestSize * items.size()));
  pdu.push_back(kFunctionRead);
  pdu.push_back(static_cast<uint8_t>(items.size()));
  for (const ReadItem& it : items) {
    pdu.insert(pdu.end(), {0x12, 0x0A, 0x10, it.transport});
    PutBe16(pdu, it.count);
    PutBe16(pdu, it.db);
    pdu.push_back(it.area);
    // The address counts bits: the byte times 8, plus the bit for bit reads.
    uint32_t address = uint32_t{it.start} * 8 + (it.transport == kTransportBit ? (it.bit & 7u) : 0u);
    pdu.insert(pdu.end(), {static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                           static_cast<uint8_t>(address)});
  }
  return DataFrame(pdu);
}

Result<std::vector<uint8_t>> ReadTpkt(const ReadFullFn& readFull, size_t maxPayload) {
  uint8_t head[kTpktHeader];
  if (Error e = readFull(head)) return e;
  if (head[0] != 0x03) return Error::New("s7: the answer is not ISO-on-TCP");
  size_t length = Be16(&head[2]);
  // A length under 6 leaves no room for the 2 bytes CheckConnectConfirm and ReadS7Pdu look at
  // first.
  if (length < kTpktHeader + 2) return Error::New("s7: the answer is not ISO-on-TCP");
  // The length is refused before the payload buffer is allocated, so a peer cannot make it
  // allocate more than maxPayload.
  if (length - kTpktHeader > maxPayload) {
    return Errorf("s7: the answer is too long (%d bytes)", length);
  }
  std::vector<uint8_t> payload(length - kTpktHeader);
  if (Error e = readFull(payload)) return e;
  return payload;
}

Error CheckConnectConfirm(std::span<const uint8_t> tpdu) {
  // The first byte is the COTP length indicator, and the header it announces must fit in what
  // arrived.
  if (tpdu.size() < 2 || tpdu[0] + 1u > tpdu.size())
    return Error::New("s7: the ISO connection answer is broken");
  uint8_t code = tpdu[1] & 0xF0;
  if (code == kCotpDisconnectRequest) return Error::New("s7: the PLC refused the ISO connection");
  if (code != kCotpConnectConfirm || tpdu[0] < 6) {
    return Error::New("s7: the answer to the ISO connection request is not a confirmation");
  }
  return {};
}

Result<std::vector<uint8_t>> ReadS7Pdu(const ReadFullFn& readFull, size_t maxPdu) {
  std::vector<uint8_t> pdu;
  for (;;) {
    auto tpdu = ReadTpkt(readFull, kCotpDataHeader + maxPdu);
    if (!tpdu.ok()) return tpdu.error();
    const std::vector<uint8_t>& t = *tpdu;
    // A disconnect request is recognised before the data-header check, so it gets its own message.
    if (t.size() >= 2 && (t[1] & 0xF0) == kCotpDisconnectRequest) {
      return Error::New("s7: the PLC ended the ISO connection");
    }
    if (t.size() < kCotpDataHeader || t[0] != 2 || t[1] != kCotpData) {
      return Error::New("s7: the answer is not ISO data");
    }
    // The running total is bounded, not just each TPDU, so several TPDUs together still cannot
    // exceed maxPdu.
    if (pdu.size() + t.size() - kCotpDataHeader > maxPdu) {
      return Errorf("s7: the answer is longer than the PDU of %d bytes", maxPdu);
    }
    pdu.insert(pdu.end(), t.begin() + kCotpDataHeader, t.end());
    // Only a TPDU with the last-data flag ends the PDU; otherwise the next TPKT is read and
    // appended.
    if (t[2] & kCotpLastData) return pdu;
  }
}

Result<uint16_t> ParseSetupAnswer(std::span<const uint8_t> pdu, uint16_t pduRef) {
  std::span<const uint8_t> param, data;
  if (Error e = CheckAnswer(pdu, pduRef, kFunctionSetup, &param, &data)) return e;
  // An answer must carry exactly the 8 parameter bytes of the request's form.
  if (param.size() != 8) return Mismatch();
  return Be16(&param[6]);
}

Result<std::vector<ItemResult>> ParseReadAnswer(std::span<const uint8_t> pdu, uint16_t pduRef,
                                                std::span<const ReadItem> items) {
  std::span<const uint8_t> param, data;
  if (Error e = CheckAnswer(pdu, pduRef, kFunctionRead, &param, &data)) return e;
  // param[1] is the item count, and it must match the request exactly.
  if (param.size() != 2 || param[1] != items.size()) {
    return Errorf("s7: the answer holds %d items, %d were asked for", param.size() >= 2 ? param[1] : 0,
                  items.size());
  }
  std::vector<ItemResult> results(items.size());
  size_t pos = 0;
  bool lastOdd = false;
  for (size_t i = 0; i < items.size(); i++) {
    // pos never passes data.size(), because every advance below is checked first, so this
    // subtraction cannot wrap.
    if (data.size() - pos < 4) return Errorf("s7: the answer ends inside item %d", i + 1);
    ItemResult& r = results[i];
    r.code = data[pos];
    uint8_t transport = data[pos + 1];
    uint16_t length = Be16(&data[pos + 2]);
    pos += 4;
    lastOdd = false;
    // A refused item has no data, whatever its length field says.
    if (r.code != kItemOK) {
      r.err = ItemCodeText(r.code);
      continue;
    }
    int bytes = DataBytes(transport, length);
    if (bytes < 0) return Errorf("s7: item %d has an unknown transport size 0x%02x", i + 1, transport);
    // A bit item carries 1 byte, whatever its count field says.
    size_t want = items[i].transport == kTransportBit ? 1 : items[i].count;
    if (static_cast<size_t>(bytes) != want) {
      return Errorf("s7: item %d carries %d bytes, %d were asked for", i + 1, bytes, want);
    }
    if (data.size() - pos < want) return Errorf("s7: the answer ends inside item %d", i + 1);
    r.data.assign(data.begin() + static_cast<ptrdiff_t>(pos),
                  data.begin() + static_cast<ptrdiff_t>(pos + want));
    pos += want;
    // Items after an odd number of bytes start on an even offset.
    if (want % 2 == 1) {
      lastOdd = true;
      if (i + 1 < items.size()) {
        if (pos >= data.size()) return Errorf("s7: the answer ends inside item %d", i + 2);
        pos++;
      }
    }
  }
  size_t extra = data.size() - pos;
  // After the last item only one fill byte may follow, and only if that item was odd. Any other
  // leftover bytes make the answer invalid.
  if (extra > (lastOdd ? 1u : 0u)) {
    return Errorf("s7: the answer has %d bytes after its last item", extra);
  }
  return results;
}

}  // namespace tallywick::s7
