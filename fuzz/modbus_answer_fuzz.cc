// Reading a Modbus TCP answer must never crash, whatever the device sends,
// and what it accepts must be consistent with the request.
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocols/modbus/decode.h"
#include "protocols/modbus/frame.h"

using namespace tallywick;

// Input: function selector, count (2 bytes), transaction id (2 bytes), then
// the byte stream the device sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t function = static_cast<uint8_t>(data[0] % 4 + 1);
  int count = (data[1] << 8 | data[2]) % 2001 + 1;
  uint16_t txID = static_cast<uint16_t>(data[3] << 8 | data[4]);
  std::span<const uint8_t> stream(data + 5, size - 5);

  static const Error exhausted = Error::New("end of stream");
  size_t pos = 0;
  AnswerOutcome out = ReadAnswer(
      [&](std::span<uint8_t> buf) -> Error {
        if (stream.size() - pos < buf.size()) return exhausted;
        std::memcpy(buf.data(), stream.data() + pos, buf.size());
        pos += buf.size();
        return {};
      },
      txID, function);

  if (out.err) {
    if (out.err.text().empty()) std::abort();
    // Only an exception answer leaves the connection usable.
    if (out.keep != (out.err.As<ModbusError>() != nullptr)) std::abort();
    return 0;
  }
  if (!out.keep || out.data.size() > 251) std::abort();

  if (function <= 2) {
    auto bits = BitsFromData(out.data, count);
    if (bits.ok() && bits->size() != static_cast<size_t>(count)) std::abort();
  } else {
    auto regs = RegistersFromData(out.data, count % 125 + 1);
    if (regs.ok()) {
      if (regs->size() * 2 != out.data.size()) std::abort();
      for (int t = 0; t <= static_cast<int>(ModbusType::kBool); t++) {
        for (bool lowFirst : {false, true}) {
          size_t words = regs->size() < 4 ? regs->size() : 4;
          (void)decode(static_cast<ModbusType>(t), std::span(*regs).first(words), lowFirst);
        }
      }
    }
  }
  return 0;
}
