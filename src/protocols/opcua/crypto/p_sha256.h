// P_SHA256, the expansion OPC UA derives a token's keys with: the TLS 1.2
// PRF's P_hash over HMAC-SHA256, without a label.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick::opcua::crypto {

Result<std::string> PSha256(std::string_view secret, std::string_view seed, size_t length);

}  // namespace tallywick::opcua::crypto
