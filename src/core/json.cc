/*
 * Encodes ordered_json values to text by hand and decodes text through the library, turning its
 * exceptions into Error values. Append recurses through the tree, and the first error from any
 * nested value ends the encoding. The ReadField overloads share Field, which treats a non-object,
 * a missing key and null alike as absent, and they report values of the wrong kind through
 * KindError.
 */
#include "core/json.h"

#include <cmath>
#include <cstdio>

#include "core/format.h"
#include "core/utf8.h"

namespace tallywick {
namespace {

void AppendString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
      continue;
    }
    if (c >= 0x80) {
      // Invalid bytes become U+FFFD, as the service's encoder writes them, so
      // the output is always valid JSON that reads back.
      size_t n = DecodeUtf8(s, i, nullptr);
      // Only the one invalid byte is replaced, and the loop goes on at the next byte.
      if (n == 0) {
        out += "\\ufffd";
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s, i, n);
      }
      // Steps over the rest of the sequence; the loop's own increment covers the first byte.
      i += n - 1;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// 1e20 gives "100000000000000000000", while 1e21 gives "1e+21" and 1e-7 gives "1e-7".
Error AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return Errorf("json: unsupported value: %s", NumberText(f));
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string g = GoG(f);  // exponent form for these magnitudes
    size_t e = g.find('e');
    // "e-07" becomes "e-7", as the service's own encoder writes it.
    if (e != std::string::npos && g.size() - e == 4 && g[e + 1] == '-' && g[e + 2] == '0') {
      // Only a negative exponent with a leading zero is shortened; positive exponents keep GoG's
      // form.
      g.erase(e + 2, 1);
    }
    out += g;
  } else {
    out += NumberText(f);
  }
  return {};
}

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Items go one level deeper than their brackets, and the closing bracket returns to the
// container's own depth. Empty containers stay on one line even when indenting.
Error Append(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return {};
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case Json::value_t::number_float: return AppendFloat(out, v.get<double>());
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return {};
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        if (Error e = Append(out, item, indent, depth + 1)) return e;
      }
      if (indent >= 0) Newline(out, indent, depth);
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        AppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        if (Error e = Append(out, it.value(), indent, depth + 1)) return e;
      }
      if (indent >= 0) Newline(out, indent, depth);
      out.push_back('}');
      return {};
    }
    default:
      return Error::New("json: unsupported value");
  }
}

// For key "port", want "a whole number" and a string value, this gives "\"port\" must be a whole
// number, not a JSON string".
Error KindError(const char* key, const char* want, const Json& got) {
  return Errorf("%q must be %s, not a JSON %s", key, want, JsonKind(got));
}

const Json* Field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> EncodeJson(const Json& value, int indent) {
  std::string out;
  if (Error e = Append(out, value, indent, 0)) return e;
  return out;
}

Result<Json> DecodeJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    JsonSyntaxError d;
    // The library's byte count less one, held at zero.
    d.offset = e.byte > 0 ? e.byte - 1 : 0;
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    size_t colon = what.find(": ");
    // Drops the exception id and position by keeping what follows the first ": "; without one, the
    // whole message is kept.
    d.description = colon == std::string::npos ? what : what.substr(colon + 2);
    d.unexpected_end = what.find("unexpected end of input") != std::string::npos;
    std::string text_ = "invalid JSON: " + d.description;
    return Error::WithDetail(text_, d);
  } catch (const Json::exception& e) {
    // Numbers out of range ("1e999") are refused as the service's decoder
    // refuses them, instead of letting the exception escape.
    std::string what = e.what();
    size_t close = what.find("] ");
    return Error::New("invalid JSON: " + (close == std::string::npos ? what : what.substr(close + 2)));
  }
}

std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error ReadField(const Json& obj, const char* key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return KindError(key, "a string in quotes", *v);
  out = v->get<std::string>();
  return {};
}

Error ReadField(const Json& obj, const char* key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  // Unsigned values above INT64_MAX are refused instead of wrapping, and so are floats, even whole
  // ones such as 3.0.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return {};
  }
  return KindError(key, "a whole number", *v);
}

Error ReadField(const Json& obj, const char* key, int& out) {
  // out seeds wide, so an absent key writes the old value back. A value of 3000000000 reads as
  // int64 but fails the range check.
  int64_t wide = out;
  if (Error e = ReadField(obj, key, wide)) return e;
  if (wide < INT32_MIN || wide > INT32_MAX) return Errorf("%q is out of range: %d", key, wide);
  out = static_cast<int>(wide);
  return {};
}

Error ReadField(const Json& obj, const char* key, double& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_number()) return KindError(key, "a number", *v);
  out = v->get<double>();
  return {};
}

Error ReadField(const Json& obj, const char* key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return KindError(key, "true or false", *v);
  out = v->get<bool>();
  return {};
}

Error ReadField(const Json& obj, const char* key, SystemTime& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return KindError(key, "a time in quotes", *v);
  auto t = ParseRFC3339(v->get<std::string>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

// Presence is checked first so that an absent key leaves the optional empty; the double reader
// then checks the kind.
Error ReadField(const Json& obj, const char* key, std::optional<double>& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  double d = 0;
  if (Error e = ReadField(obj, key, d)) return e;
  out = d;
  return {};
}

Error ReadField(const Json& obj, const char* key, std::optional<SystemTime>& out) {
  const Json* v = Field(obj, key);
  if (!v) return {};
  SystemTime t;
  if (Error e = ReadField(obj, key, t)) return e;
  out = t;
  return {};
}

// Absent or null still counts as success, so callers must check the pointer after ok().
Result<const Json*> ListField(const Json& obj, const char* key) {
  const Json* v = Field(obj, key);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return Errorf("%q must be a list, not a JSON %s", key, JsonKind(*v));
  return v;
}

Error ListItemError(const char* key, size_t index, const Error& err) {
  // %w keeps err reachable by Is and As.
  return Errorf("%s[%d]: %w", key, index, err);
}

void PutOmitEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
void PutOmitEmpty(Json& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}
void PutOmitEmpty(Json& obj, const char* key, double v) {
  if (v != 0) obj[key] = v;
}
void PutOmitEmpty(Json& obj, const char* key, bool v) {
  if (v) obj[key] = v;
}
void PutOmitEmpty(Json& obj, const char* key, const std::optional<SystemTime>& v) {
  if (v) obj[key] = TimeJson(*v);
}

}  // namespace tallywick
