// Standard base64 (RFC 4648, with "=" padding), read the way Go's
// base64.StdEncoding reads it: line breaks are skipped, anything else outside
// the alphabet is an error.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

std::string EncodeBase64(std::string_view bytes);

// Errors read "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace tallywick
