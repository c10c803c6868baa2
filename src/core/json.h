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

// Field readers: an absent key or null leaves `out` untouched.
Error ReadField(const Json& obj, const char* key, std::string& out);
Error ReadField(const Json& obj, const char* key, int64_t& out);
Error ReadField(const Json& obj, const char* key, int& out);
Error ReadField(const Json& obj, const char* key, double& out);
Error ReadField(const Json& obj, const char* key, bool& out);
Error ReadField(const Json& obj, const char* key, SystemTime& out);
Error ReadField(const Json& obj, const char* key, std::optional<double>& out);
Error ReadField(const Json& obj, const char* key, std::optional<SystemTime>& out);

// Omitempty writers: the key is left out for "", 0, false and absent.
void PutOmitEmpty(Json& obj, const char* key, const std::string& v);
void PutOmitEmpty(Json& obj, const char* key, int64_t v);
void PutOmitEmpty(Json& obj, const char* key, double v);
void PutOmitEmpty(Json& obj, const char* key, bool v);
void PutOmitEmpty(Json& obj, const char* key, const std::optional<SystemTime>& v);

// A time as its RFC 3339 text in UTC.
inline Json TimeJson(SystemTime t) { return FormatRFC3339(t); }

}  // namespace tallywick
