// Reading an S7 answer must never crash or read past what arrived, whatever
// the PLC sends, and what it accepts must match the request.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "protocols/s7/frame.h"

using namespace tallywick;
using namespace tallywick::s7;

// Input: item count selector, bit-item mask, byte count selector, PDU
// reference (2 bytes), then the byte stream the PLC sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  size_t n = data[0] % kMaxItems + 1;
  uint8_t bitMask = data[1];
  uint16_t count = static_cast<uint16_t>(data[2] % 8 + 1);
  uint16_t ref = static_cast<uint16_t>(data[3] << 8 | data[4]);
  std::span<const uint8_t> stream(data + 5, size - 5);

  std::vector<ReadItem> items(n);
  for (size_t i = 0; i < n; i++) {
    bool bit = (bitMask >> (i % 8)) & 1;
    items[i].transport = bit ? kTransportBit : kTransportByte;
    items[i].count = bit ? 1 : static_cast<uint16_t>(count + i % 3);
  }

  static const Error exhausted = Error::New("end of stream");
  size_t pos = 0;
  auto readFull = [&](std::span<uint8_t> buf) -> Error {
    if (stream.size() - pos < buf.size()) return exhausted;
    std::memcpy(buf.data(), stream.data() + pos, buf.size());
    pos += buf.size();
    return {};
  };
  auto pdu = ReadS7Pdu(readFull, 240);
  if (!pdu.ok()) {
    if (pdu.error().text().empty()) std::abort();
    return 0;
  }
  if (pdu->size() > 240) std::abort();

  auto setup = ParseSetupAnswer(*pdu, ref);
  if (!setup.ok() && setup.error().text().empty()) std::abort();

  auto read = ParseReadAnswer(*pdu, ref, items);
  if (!read.ok()) {
    if (read.error().text().empty()) std::abort();
    return 0;
  }
  if (read->size() != n) std::abort();
  for (size_t i = 0; i < n; i++) {
    const ItemResult& r = (*read)[i];
    if (r.code == kItemOK) {
      size_t want = items[i].transport == kTransportBit ? 1 : items[i].count;
      if (r.data.size() != want || !r.err.empty()) std::abort();
    } else if (!r.data.empty() || r.err.empty()) {
      std::abort();
    }
  }
  (void)CheckConnectConfirm(stream.first(stream.size() < 32 ? stream.size() : 32));
  return 0;
}
