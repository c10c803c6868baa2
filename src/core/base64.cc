/*
 * Encodes bytes to padded standard base64 and decodes it back. Encoding packs each 3 bytes into 24
 * bits and cuts them into four 6-bit indexes into kAlphabet, padding a final 1- or 2-byte group.
 * Decoding shifts sextets into acc and emits 3 bytes per 4 sextets, skipping CR and LF. It accepts
 * padding only as a complete "xx==" or "xxx=" ending, and every error reports a byte offset.
 */
#include "core/base64.h"

#include <cstdint>

#include "core/format.h"

namespace tallywick {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "=="; two give three and "=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;      // sextets in the current quantum
  int padding = 0;   // "=" seen in the current quantum
  size_t start = 0;  // offset where the current quantum began
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Remembers where each quantum starts, to report an unfinished last quantum there.
    if (have == 0 && padding == 0) start = i;
    if (padding > 0) {
      // After "=" only the second "=" of a one-byte quantum may follow.
      if (c != '=' || have != 2 || padding != 1) return Illegal(i);
      padding++;
      continue;
    }
    if (c == '=') {
      // One or no sextets before "=" cannot form a byte.
      if (have < 2) return Illegal(i);
      padding = 1;
      continue;
    }
    int v = Sextet(c);
    if (v < 0) return Illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0) {
    // "xx==" or "xxx=": the quantum must be complete.
    if (have + padding != 4) return Illegal(text.size());
    // Fills the padded sextets with zeros: 2 sextets shifted by 12 give one byte, and 3 shifted by
    // 6 give two.
    acc <<= 6 * padding;
    out += static_cast<char>(acc >> 16);
    if (have == 3) out += static_cast<char>(acc >> 8);
  } else if (have != 0) {
    // "abc" without padding fails at the start of that quantum, offset 0.
    return Illegal(start);
  }
  return out;
}

}  // namespace tallywick
