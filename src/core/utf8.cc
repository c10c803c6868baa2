#include "core/utf8.h"

namespace tallywick {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (i >= s.size()) return 0;
  const unsigned c = at(0);
  size_t n = 0;
  char32_t v = 0;
  if (c < 0x80) {
    n = 1;
    v = c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range rules out overlong forms (E0) and surrogates (ED).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi || !cont(2)) return 0;
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    // ... and overlong forms (F0) and code points past U+10FFFF (F4).
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi || !cont(2) || !cont(3)) return 0;
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; k++) v = (v << 6) | (at(k) & 0x3F);
  if (r) *r = v;
  return n;
}

size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i = NextCodePoint(s, i)) count++;
  return count;
}

}  // namespace tallywick
