/*
 * Turns decoded CIP tag values into the Value a point shows. Numbers carry their CIP type name,
 * and booleans also read as "true" or "false". Text, structures, lists and missing values come
 * back with an Err text instead of a number. Structure bytes are first tested by logixString for
 * the shape of a Logix string. tagError maps read failures to the text put in Value.Err.
 */
#include "devices/logix_value.h"

#include "core/utf8.h"

namespace tallywick {
namespace {

using Kind = cip::TagValue::Kind;

constexpr size_t kStringBytes = 86;        // a 4-byte length and 82 characters
constexpr size_t kPaddedStringBytes = 88;  // the same, padded to 4 bytes as controllers send it
constexpr uint32_t kStringCapacity = 82;

// Builds a Value that carries an Err instead of a number; a string passes its text and STRING
// along with the error.
Value NotANumber(std::string err, std::string text = "", std::string type = "") {
  Value v;
  v.Err = std::move(err);
  v.Text = std::move(text);
  v.Type = std::move(type);
  return v;
}

// Only kNone has a name; every other kind gets "unknown", and null counts as nothing.
const char* KindName(const cip::TagValue* v) {
  if (!v) return "nothing";
  switch (v->kind) {
    case Kind::kNone: return "nothing";
    default: return "unknown";
  }
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Steps by the length DecodeUtf8 reports; a zero length marks an invalid byte, which is skipped
  // on its own.
  for (size_t i = 0; i < bytes.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(bytes, i, &r);
    if (n == 0) {
      i++;
      continue;
    }
    // Keeps the original bytes of each decoded character from U+0020 up, except U+007F.
    if (r >= 0x20 && r != 0x7F) out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::pair<std::string, bool> logixString(std::span<const uint8_t> raw) {
  // Four bytes or fewer leave no room for characters after the length.
  if (raw.size() <= 4) return {"", false};
  uint32_t len = cip::Le32(raw.data());
  auto chars = [&](size_t n) { return std::string_view(reinterpret_cast<const char*>(raw.data() + 4), n); };
  // This is the fixed 86- or 88-byte STRING layout. The length is accepted up to 82 and the text
  // goes through printable, so length 0 gives an empty text that still counts as a string.
  if ((raw.size() == kStringBytes || raw.size() == kPaddedStringBytes) && len <= kStringCapacity) {
    return {printable(chars(len)), true};
  }
  // Outside that layout, a zero length is not taken as a string.
  if (len == 0) return {"", false};
  // Other sizes count only when the length fits and every byte is printable ASCII (0x20 to 0x7E):
  // 9 bytes holding length 5 and "Hello" pass.
  if (len <= raw.size() - 4) {
    for (size_t i = 0; i < len; i++) {
      if (raw[4 + i] < 0x20 || raw[4 + i] > 0x7E) return {"", false};
    }
    return {std::string(chars(len)), true};
  }
  return {"", false};
}

Value logixValue(const cip::TagValue* v) {
  Value out;
  if (!v) return NotANumber(std::string("can't read a value of type ") + KindName(v));
  static const char* kSigned[] = {"SINT", "INT", "DINT", "LINT"};
  static const char* kUnsigned[] = {"USINT", "UINT", "UDINT", "ULINT"};
  // Maps a bit width to an index into the name tables: up to 8 gives 0, up to 16 gives 1, up to 32
  // gives 2, wider gives 3. A 32-bit signed value reads as DINT.
  auto width = [](int bits) { return bits <= 8 ? 0 : bits <= 16 ? 1 : bits <= 32 ? 2 : 3; };
  switch (v->kind) {
    case Kind::kBool:
      out.OK = true;
      out.V = v->b ? 1 : 0;
      out.Text = v->b ? "true" : "false";
      out.Type = "BOOL";
      return out;
    case Kind::kInt:
      out.OK = true;
      out.V = static_cast<double>(v->i);
      out.Type = kSigned[width(v->bits)];
      return out;
    case Kind::kUint:
      out.OK = true;
      out.V = static_cast<double>(v->u);
      out.Type = kUnsigned[width(v->bits)];
      return out;
    case Kind::kFloat:
      out.OK = true;
      out.V = v->f;
      // Any width other than 32 reads as LREAL.
      out.Type = v->bits == 32 ? "REAL" : "LREAL";
      return out;
    case Kind::kText:
      return NotANumber("text, not a number", v->text, "STRING");
    case Kind::kStruct: {
      // A structure may hold a string; it is reported as a structure only when logixString rejects
      // it.
      auto [text, isString] = logixString(v->raw);
      if (isString) return NotANumber("text, not a number", text, "STRING");
      return NotANumber("a structure: read one of its members, like Tag.Member", "", "structure");
    }
    case Kind::kList:
      return NotANumber(std::string(kLogixListText));
    default:
      return NotANumber(std::string("can't read a value of type ") + KindName(v));
  }
}

std::string tagError(const Error& err) {
  const std::string& t = err.text();
  // Matches on the error's text. These two path failures cover both a missing tag and one whose
  // External Access is None.
  if (t.find("Path segment error") != std::string::npos || t.find("Path destination unknown") != std::string::npos) {
    return "no such tag, or its External Access is None";
  }
  if (t.find("structured tag types") != std::string::npos) {
    return "a structure too big to read in one go: read one of its members, like Tag.Member";
  }
  // Any other failure keeps the controller's own text in parentheses.
  return "can't read it (" + t + ")";
}

}  // namespace tallywick
