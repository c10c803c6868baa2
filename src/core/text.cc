/*
 * Byte-level text helpers. Trimming walks UTF-8 runes from both ends through DecodeUtf8, while
 * escaping, lower-casing and the control check work on raw bytes.
 */
#include "core/text.h"

#include <cctype>
#include <cstdint>

#include "core/utf8.h"

namespace tallywick {
namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white-space rune starting at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t r = 0;
  size_t n = DecodeUtf8(s, i, &r);
  // An invalid byte decodes to length 0 and so never counts as space.
  return n != 0 && IsSpaceRune(r) ? n : 0;
}

// The length of the white-space rune ending just before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // White-space runes take at most three bytes (U+3000 is E3 80 80), so three back-steps suffice,
  // and a hit must end exactly at `end`. For "a" followed by U+3000, n=1 and n=2 start on
  // continuation bytes and fail, while n=3 matches.
  for (size_t n = 1; n <= 3 && n <= end; n++) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  // An all-space string leaves start at size and gives an empty view.
  return s.substr(start, end - start);
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // For example, "a b/c" becomes "a+b%2Fc"; the hex digits are upper case.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F: U+0085 (C2 85) is caught here, while
    // "é" (C3 A9) is not.
    if (b == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (b == 0xE2 && next == 0x80 && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, with no dependence on the C locale that std::tolower consults.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tallywick
