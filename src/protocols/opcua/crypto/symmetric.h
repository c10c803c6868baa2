// The symmetric half of a secured channel: a token's keys, HMAC-SHA256 and
// AES-CBC without padding (the chunk brings its own).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/crypto/policy.h"

namespace tallywick::opcua::crypto {

struct SymmetricKeys {
  std::string signingKey;
  std::string encryptingKey;
  std::string iv;
};

// The keys one side sends with: P_SHA256(secret, seed) cut into signing
// key, encrypting key and initialisation vector, in that order.
Result<SymmetricKeys> DeriveKeys(const Policy& policy, std::string_view secret, std::string_view seed);

Result<std::string> HmacSha256(std::string_view key, std::string_view data);
// `data` must be whole AES blocks.
Result<std::string> AesCbc(bool encrypt, const SymmetricKeys& keys, std::string_view data);

}  // namespace tallywick::opcua::crypto
