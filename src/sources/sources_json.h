// The JSON form of the sources records, as "sources.json" holds them: keys
// in the records' field order, map keys sorted, empty optional values left
// out. Decoding ignores unknown keys and treats null like an absent key.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "sources/model.h"

namespace tallywick {

Json ToJson(const Point& p);
Json ToJson(const Connection& c);
Json ToJson(const Mapping& m);
Json ToJson(const MeterMapping& m);
Json ToJson(const Sources& s);

// Each leaves `out` partly filled on error; the error names the key.
Error FromJson(const Json& j, Point& out);
Error FromJson(const Json& j, Connection& out);
Error FromJson(const Json& j, Mapping& out);
Error FromJson(const Json& j, MeterMapping& out);
Error FromJson(const Json& j, Sources& out);

// The file's bytes: indented by two spaces per level.
Result<std::string> encodeSources(const Sources& s);
// The record from the file's bytes; absent maps come back empty.
Result<Sources> decodeSources(std::string_view text);

}  // namespace tallywick
