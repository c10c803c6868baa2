/*
 * Turns printf-style formats and variant arguments into text, and renders doubles in plain or
 * exponent decimal. FormatArgs scans the format once, parses flags, width and precision for each
 * verb, renders the argument through Verb, which falls back to Natural, and then pads the result.
 * ErrorfArgs repeats the scan only to find the %w argument before wrapping the formatted text.
 * Number output starts from ShortestDecimal, whose digits and point are laid out by Fixed or in
 * GoG's exponent form, with Special covering non-finite values.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace tallywick {
namespace {

// Shortest round-trip digits and decimal point position: v = 0.DIGITS * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty means zero
  int point = 0;
};

// to_chars in scientific form with no precision gives the shortest digits that read back to v:
// 123.45 gives "1.2345e+02", so digits is "12345" and point is 2 + 1 = 3, that is 0.12345 × 10^3.
Decimal ShortestDecimal(double v) {
  Decimal d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // like "-1.2345e+02"
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string mant(s.substr(0, e));
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // Zero prints as "0e+00"; the trailing-zero loop empties digits, which Fixed and GoG read as
  // zero.
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') lead++;
  d.digits.erase(0, lead);
  d.point = exp + 1;
  return d;
}

// Picks a shape by where point falls: digits "5" with point -2 gives "0.005", "12" with point 4
// gives "1200", and "12345" with point 3 gives "123.45".
std::string Fixed(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  if (d.digits.empty()) return out + "0";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

// Its callers pass only non-finite values, so anything that is not NaN is an infinity and its sign
// picks the text.
std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Writes the low 4 × width bits of v as lowercase hex, most significant digit first, so width 2
// turns one byte into two digits.
void AppendHex(std::string& out, unsigned v, int width) {
  static const char* hex = "0123456789abcdef";
  for (int i = width - 1; i >= 0; i--) out.push_back(hex[(v >> (4 * i)) & 0xf]);
}

// Close to Go's unicode.IsPrint for the runes that show up in device names:
// controls, separators other than the ASCII space, format characters and
// non-characters are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) return false;
  return true;
}

// The %v form, which GoG and the Error text use for doubles and errors; success prints "<nil>".
std::string Natural(const FormatArg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return GoG(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e ? e.text() : "<nil>"; }
  };
  return std::visit(Visitor{}, v);
}

// Only q, x, X and f change the rendering; every other letter, including s, d, t, v and g, gives
// the natural form, so a mismatched verb never writes an error marker.
std::string Verb(char verb, int precision, const FormatArg::Value& v) {
  switch (verb) {
    case 'q':
      return Quote(Natural(v));
    case 'x':
    case 'X': {
      std::string out;
      if (auto* i = std::get_if<int64_t>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<long long>(*i));
        return buf;
      }
      if (auto* u = std::get_if<uint64_t>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                      static_cast<unsigned long long>(*u));
        return buf;
      }
      // Text and other values are hexed byte by byte from their natural form: "Hi" gives "4869".
      for (unsigned char c : Natural(v)) AppendHex(out, c, 2);
      return out;
    }
    case 'f':
      if (auto* d = std::get_if<double>(&v)) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, *d);
        return buf;
      }
      return Natural(v);
    default:
      return Natural(v);
  }
}

}  // namespace

// One argument is consumed per verb, left to right; extra arguments are ignored, and a verb with
// none writes "%!v(MISSING)".
std::string FormatArgs(std::string_view f, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out.push_back('%');
      i++;
      continue;
    }
    bool left = false, zero = false;
    int width = 0, precision = -1;
    size_t j = i + 1;
    for (; j < f.size() && (f[j] == '-' || f[j] == '0'); j++) (f[j] == '-' ? left : zero) = true;
    for (; j < f.size() && f[j] >= '0' && f[j] <= '9'; j++) width = width * 10 + (f[j] - '0');
    if (j < f.size() && f[j] == '.') {
      precision = 0;
      for (j++; j < f.size() && f[j] >= '0' && f[j] <= '9'; j++) {
        precision = precision * 10 + (f[j] - '0');
      }
    }
    // A format that ends in a bare % or in flags writes the marker and stops.
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    std::string text = Verb(verb, precision, args[next++].value());
    // Width counts bytes, not runes. With %05d and -42 the pad is 2, and the zeros go after the
    // sign: "-0042".
    if (static_cast<int>(text.size()) < width) {
      size_t pad = static_cast<size_t>(width) - text.size();
      if (left) {
        text.append(pad, ' ');
      } else if (zero) {
        size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        text.insert(sign, pad, '0');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    out += text;
  }
  return out;
}

// Skips %% and the flag, width and precision characters the way FormatArgs does, counting one
// argument per verb up to the first %w. The cause stays success when that argument is not an Error
// or when no %w has an argument.
Error ErrorfArgs(std::string_view format, const std::vector<FormatArg>& args) {
  // Find the argument that the first %w consumes.
  Error cause;
  size_t arg = 0;
  for (size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') continue;
    if (format[i + 1] == '%') {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-0123456789.").find(format[j]) != std::string_view::npos) j++;
    if (j < format.size() && format[j] == 'w' && arg < args.size()) {
      if (auto* e = std::get_if<Error>(&args[arg].value())) cause = *e;
      break;
    }
    arg++;
    i = j;
  }
  // The text is formatted in full; %w prints the error's text as %v does.
  return Error::Wrap(FormatArgs(format, args), cause);
}

// A length of 0 from DecodeUtf8 marks an invalid byte, which is escaped on its own so that
// decoding resumes at the next byte.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(s, i, &r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrintable(r)) {
          // Printable runes are copied as their original bytes, so multi-byte UTF-8 passes through
          // unchanged.
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<unsigned>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<unsigned>(r), 8);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

// Prints x with 15 significant digits and parses that text back. Zero and non-finite values are
// returned untouched, and a failed parse leaves out equal to x.
double tidy(double x) {
  if (!std::isfinite(x) || x == 0) return x;
  char buf[40];
  auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
  double out = x;
  std::from_chars(buf, written.ptr, out);
  return out;
}

std::string NumberText(double v) {
  if (!std::isfinite(v)) return Special(v);
  return Fixed(ShortestDecimal(v));
}

// exp is the scientific exponent: 1234567 has point 7, so exp is 6, which takes the exponent
// branch and gives "1.234567e+06".
std::string GoG(double v) {
  if (!std::isfinite(v)) return Special(v);
  Decimal d = ShortestDecimal(v);
  if (d.digits.empty()) return d.negative ? "-0" : "0";
  int exp = d.point - 1;
  if (exp >= -4 && exp < 6) return Fixed(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  char buf[16];
  // The exponent has at least two digits: 1e-05, 1e+100.
  std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  return out + buf;
}

}  // namespace tallywick
