// JSON helpers: ordered objects, output byte-compatible with the service's
// expectations (Go's encoding rules), omitempty, and field readers with the
// decoding rules of our records (absent or null keys keep their zero value;
// a value of the wrong kind is an error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/timefmt.h"

namespace tallywick {

using Json = nlohmann::ordered_json;

// Detail of a syntax error: the byte offset where decoding stopped.
struct JsonSyntaxError : ErrorDetail {
  size_t offset = 0;
  bool unexpected_end = false;  // the input ended inside the value
  std::string description;      // what went wrong, without position prefixes
};

// Compact when indent < 0, else one key per line with that many spaces per
// level. Strings escape <, > and & as \u003c, \u003e, \u0026; floats are
// written in their shortest form (exponent below 1e-6 and from 1e21 on).
// NaN and infinities cannot be encoded and give an error.
Result<std::string> EncodeJson(const Json& value, int indent = -1);

// Decodes exactly one JSON value with nothing but white space after it.
Result<Json> DecodeJson(std::string_view text);

// "string", "number", "bool", "array", "object" or "null".
std::string JsonKind(const Json& v);

// "KEY[INDEX]: ERROR", keeping `err` as the cause.
Error ListItemError(const char* key, size_t index, const Error& err);

// Field readers: an absent key or null leaves `out` untouched.
Error ReadField(const Json& obj, const char* key, std::string& out);
Error ReadField(const Json& obj, const char* key, int64_t& out);
Error ReadField(const Json& obj, const char* key, int& out);
Error ReadField(const Json& obj, const char* key, double& out);
Error ReadField(const Json& obj, const char* key, bool& out);
Error ReadField(const Json& obj, const char* key, SystemTime& out);
Error ReadField(const Json& obj, const char* key, std::optional<double>& out);
Error ReadField(const Json& obj, const char* key, std::optional<SystemTime>& out);

// The list under `key`: nullptr when absent or null, an error
// ("%q must be a list, not a JSON %s") when it is no list.
Result<const Json*> ListField(const Json& obj, const char* key);

// Reads the list under `key` (absent or null: none), appending one element
// per item through `readItem(const Json& item, T& element) -> Error`. An
// item's error is given as "KEY[INDEX]: ERROR".
template <class T, class ReadItem>
Error ReadField(const Json& obj, const char* key, std::vector<T>& out, ReadItem readItem) {
  auto list = ListField(obj, key);
  if (!list.ok()) return list.error();
  if (!*list) return {};
  size_t i = 0;
  for (const Json& item : **list) {
    T element{};
    if (Error e = readItem(item, element)) return ListItemError(key, i, e);
    out.push_back(std::move(element));
    i++;
  }
  return {};
}

// Omitempty writers: the key is left out for "", 0, false and absent.
void PutOmitEmpty(Json& obj, const char* key, const std::string& v);
void PutOmitEmpty(Json& obj, const char* key, int64_t v);
void PutOmitEmpty(Json& obj, const char* key, double v);
void PutOmitEmpty(Json& obj, const char* key, bool v);
void PutOmitEmpty(Json& obj, const char* key, const std::optional<SystemTime>& v);

// A time as its RFC 3339 text in UTC.
inline Json TimeJson(SystemTime t) { return FormatRFC3339(t); }

}  // namespace tallywick
