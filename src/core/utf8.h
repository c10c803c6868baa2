// The one UTF-8 decoder. Text from devices, the service and forms may hold
// any bytes; every byte that is not part of a well-formed sequence counts
// as one invalid unit of its own, so nothing can hide behind it.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallywick {

// Decodes the sequence starting at s[i] into *r and gives its length (1 to
// 4). Gives 0 (and leaves *r alone) when s[i] does not start a well-formed
// sequence: a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF, or a sequence cut off by the end of s.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* r);

// The index just after the code point at s[i]; an invalid byte is one unit.
inline size_t NextCodePoint(std::string_view s, size_t i) {
  size_t n = DecodeUtf8(s, i, nullptr);
  return i + (n == 0 ? 1 : n);
}

// Code points in `s`, each invalid byte counting as one.
size_t CountCodePoints(std::string_view s);

}  // namespace tallywick
