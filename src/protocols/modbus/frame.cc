/*
 * Builds Modbus TCP read requests and takes apart their answers. ReadAnswer reads through a
 * full-read function supplied by the caller and skips answers that carry other transaction ids. It
 * returns an error or the data bytes, together with whether the stream is still in step.
 * RegistersFromData and BitsFromData then turn those data bytes into values.
 */
#include "protocols/modbus/frame.h"

#include "core/format.h"

namespace tallywick {

namespace {

// Modbus TCP fields are big-endian, so bytes 01 2C read as 300.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

// The largest length a Modbus TCP header may carry: the unit id plus a
// protocol data unit of at most 253 bytes.
constexpr uint16_t kMaxLength = 254;

}  // namespace

const char* AreaText(ModbusArea area) {
  switch (area) {
    case ModbusArea::kCoil:
      return "coil";
    case ModbusArea::kDiscrete:
      return "discrete";
    case ModbusArea::kInput:
      return "input";
    case ModbusArea::kHolding:
      return "holding";
  }
  return "input";
}

// The standard Modbus function codes for reading coils, discrete inputs, holding registers and
// input registers; a value outside the enum falls back to 4.
uint8_t ReadFunction(ModbusArea area) {
  switch (area) {
    case ModbusArea::kCoil:
      return 1;
    case ModbusArea::kDiscrete:
      return 2;
    case ModbusArea::kHolding:
      return 3;
    case ModbusArea::kInput:
      return 4;
  }
  return 4;
}

std::string ModbusExceptionDescription(uint8_t code) {
  switch (code) {
    case 1:
      return "the device doesn't support this kind of read";
    case 2:
      return "that address doesn't exist on the device";
    case 4:
      return "the device failed while reading";
    case 6:
      return "the device is busy";
    case 10:
      return "the gateway has no path to that unit";
    case 11:
      return "the device behind the gateway didn't answer";
    default:
      return "the device refused the request";
  }
}

Error NewModbusError(uint8_t function, uint8_t code) {
  ModbusError detail;
  detail.Function = function;
  detail.Code = code;
  return Error::WithDetail(Sprintf("%s (Modbus exception %d)", ModbusExceptionDescription(code), code),
                           detail);
}

const Error& ErrNotModbusTCP() {
  static const Error e = Error::New("modbus: the answer is not Modbus TCP");
  return e;
}

const Error& ErrAnswerMismatch() {
  static const Error e = Error::New("modbus: the answer doesn't match the request");
  return e;
}

std::array<uint8_t, kRequestSize> BuildReadRequest(uint16_t txID, uint8_t unit, uint8_t function,
                                                   uint16_t address, uint16_t quantity) {
  std::array<uint8_t, kRequestSize> f{};
  PutBe16(&f[0], txID);
  PutBe16(&f[2], 0);  // protocol id
  PutBe16(&f[4], 6);  // unit id, function, address, quantity
  f[6] = unit;
  f[7] = function;
  PutBe16(&f[8], address);
  PutBe16(&f[10], quantity);
  return f;
}

AnswerHeader ParseAnswerHeader(std::span<const uint8_t, kHeaderSize> b) {
  AnswerHeader h;
  h.txID = Be16(&b[0]);
  h.protocol = Be16(&b[2]);
  h.length = Be16(&b[4]);
  h.unit = b[6];
  return h;
}

AnswerOutcome ReadAnswer(const std::function<Error(std::span<uint8_t>)>& readFull, uint16_t txID,
                         uint8_t function) {
  std::array<uint8_t, kHeaderSize> head;
  std::vector<uint8_t> body;
  for (;;) {
    if (Error e = readFull(head)) return {e, {}, false};
    AnswerHeader h = ParseAnswerHeader(head);
    // The header's length counts the unit id, which is read with the header, so the body is length
    // - 1 bytes. A length below 2 would leave no function byte.
    if (h.protocol != 0 || h.length < 2 || h.length > kMaxLength) return {ErrNotModbusTCP(), {}, false};
    body.resize(h.length - 1u);
    if (Error e = readFull(body)) return {e, {}, false};
    // An answer to an earlier request (one that timed out, say): skip it.
    // The unit id is not compared: gateways and devices differ in what they
    // echo there, and the transaction id already ties answer to request.
    if (h.txID != txID) continue;

    // An exception answer has the function's high bit set and a code after it. The frame was read
    // whole, so the connection stays usable.
    if (body.size() >= 2 && body[0] == static_cast<uint8_t>(function | 0x80)) {
      return {NewModbusError(function, body[1]), {}, true};
    }
    // The byte count of a normal answer must equal the length less the unit id, function and count
    // bytes. Two registers give length 7 and count 4, and the 4 data bytes are returned.
    if (body.size() >= 2 && body[0] == function && body[1] == h.length - 3) {
      return {{}, std::vector<uint8_t>(body.begin() + 2, body.end()), true};
    }
    // Anything else leaves the framing of the stream in doubt, so keep is false.
    return {ErrAnswerMismatch(), {}, false};
  }
}

Result<std::vector<uint16_t>> RegistersFromData(std::span<const uint8_t> data, int count) {
  // Each register is two big-endian bytes, and the count must match exactly.
  if (count < 0 || data.size() != static_cast<size_t>(count) * 2) {
    return Error::New("modbus: the device sent a different number of registers than asked for");
  }
  std::vector<uint16_t> regs(static_cast<size_t>(count));
  for (size_t i = 0; i < regs.size(); i++) regs[i] = Be16(&data[2 * i]);
  return regs;
}

Result<std::vector<bool>> BitsFromData(std::span<const uint8_t> data, int count) {
  // Bits are packed from the least significant bit of the first byte: 10 bits need 2 bytes, and
  // bit 9 is bit 1 of the second byte. Extra bytes are ignored.
  if (count < 0 || data.size() < (static_cast<size_t>(count) + 7) / 8) {
    return Error::New("modbus: the device sent fewer bits than asked for");
  }
  std::vector<bool> bits(static_cast<size_t>(count));
  for (size_t i = 0; i < bits.size(); i++) bits[i] = (data[i / 8] >> (i % 8)) & 1;
  return bits;
}

}  // namespace tallywick
