/*
 * Turns the bytes the PLC returns for an address into a Value chosen by the type's name, and turns
 * refused items and failed reads or connections into messages saying what to check. Numbers are
 * read big-endian, and text bytes are taken as Latin-1 and written as UTF-8.
 */
#include "devices/s7_read.h"

#include <bit>
#include <cmath>

#include "core/format.h"
#include "protocols/s7/client.h"

namespace tallywick {
namespace {

// The first n bytes, most significant first: 0x01 0x02 gives 258; s7Value checks the length before
// calling.
uint64_t BigEndian(std::span<const uint8_t> b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | b[i];
  return v;
}

// 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
// continuation byte.
void AppendLatin1(std::string& out, uint8_t b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | b >> 6));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// Drops control codes 0 to 31 and 127; bytes 128 to 159 are kept.
bool Printable(uint8_t b) { return b > 31 && b != 127; }

}  // namespace

Value s7Value(const s7Addr& addr, std::span<const uint8_t> bytes) {
  const std::string& name = addr.Type.Name;
  Value v;
  v.Type = name;
  // The client hands over exactly the bytes asked for; anything shorter is
  // a bug, never a reason to read past the buffer.
  const size_t need = addr.Type.Size == 0 ? 1 : static_cast<size_t>(addr.Type.Size);
  // BOOL needs one byte; a STRING (2) passes here but has no case below and ends as an unreadable
  // type.
  if (bytes.size() < need) {
    v.Err = Sprintf("the PLC sent %d bytes for a %s", bytes.size(), name);
    return v;
  }
  // OK stays false for NaN and infinity, with V left unset.
  auto number = [&](double x) {
    if (std::isnan(x) || std::isinf(x)) {
      v.Err = "not a number";
      return v;
    }
    v.OK = true;
    v.V = x;
    return v;
  };
  if (name == "BOOL") {
    v.Text = (bytes[0] & 1) ? "true" : "false";
    return number(bytes[0] & 1);
  }
  if (name == "BYTE" || name == "USINT") return number(bytes[0]);
  // 0xFF reads as -1 here and as 255 for BYTE.
  if (name == "SINT") return number(static_cast<int8_t>(bytes[0]));
  // A CHAR gives text but never OK; an unprintable byte gives empty text.
  if (name == "CHAR") {
    if (Printable(bytes[0])) AppendLatin1(v.Text, bytes[0]);
    v.Err = "text, not a number";
    return v;
  }
  if (name == "INT") return number(static_cast<int16_t>(BigEndian(bytes, 2)));
  if (name == "UINT" || name == "WORD") return number(static_cast<uint16_t>(BigEndian(bytes, 2)));
  if (name == "DINT") return number(static_cast<int32_t>(BigEndian(bytes, 4)));
  if (name == "UDINT" || name == "DWORD") return number(static_cast<uint32_t>(BigEndian(bytes, 4)));
  // The four bytes are reinterpreted, not converted: 0x3F800000 is 1.0.
  if (name == "REAL") return number(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(bytes, 4))));
  if (name == "LREAL") return number(std::bit_cast<double>(BigEndian(bytes, 8)));
  // Cleared so an unknown name is not reported as the value's type.
  v.Type.clear();
  v.Err = "can't read a value of type " + name;
  return v;
}

std::string s7Text(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (Printable(b)) AppendLatin1(out, b);
  }
  return out;
}

std::string s7Refused(const s7::ItemResult& item) {
  switch (item.code) {
    case s7::kItemOutOfRange:
      return "past the end of the data block or area; or the data block has Optimized block access turned on";
    case s7::kItemNoSuchObject:
      return "no such data block; or it has Optimized block access turned on";
    default:
      return "the PLC refused it (" + item.err + ")";
  }
}

Error s7ReadError(const Error& err) {
  // Recognised by the client's own check or by the words in the error's text.
  if (s7::IsFunctionNotAvailable(err) || err.text().find("function refused") != std::string::npos) {
    return Error::New(
        "the PLC refused to be read: on an S7-1200 or S7-1500, tick Permit access with PUT/GET communication in "
        "TIA Portal and download the hardware configuration");
  }
  return Errorf("can't read the PLC: %w", err);
}

Error s7ConnError(const Error& err, const Connection& c) {
  const std::string address = c.address();
  if (s7::IsDialTimeout(err)) return Errorf("no answer from %s", address);
  if (s7::IsDialRefused(err)) {
    return Errorf("%s refused the connection: check the address and that it is a Siemens S7 PLC", address);
  }
  if (s7::IsDialError(err)) return Errorf("can't connect to %s: %w", address, err);
  // Any error that is not a dial error is reported as a refused session, naming the rack and slot.
  return Errorf("the PLC at %s refused a session: check the rack (%d) and slot (%d)", address, c.Rack, c.Slot);
}

}  // namespace tallywick
