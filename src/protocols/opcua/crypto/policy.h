// The algorithms and sizes of each secured OPC UA security policy.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallywick::opcua::crypto {

enum class AsymmetricSign { kPkcs1Sha256, kPssSha256 };
enum class AsymmetricEncrypt { kOaepSha1, kOaepSha256 };

struct Policy {
  std::string_view uri;
  AsymmetricSign sign;
  std::string_view signUri;  // as SignatureData carries it
  AsymmetricEncrypt encrypt;
  std::string_view encryptUri;  // as UserNameIdentityToken carries it
  size_t signingKeyLength;      // HMAC-SHA256 key of a token
  size_t encryptingKeyLength;   // AES key of a token: 16 or 32
  size_t minRsaBits;
  size_t maxRsaBits;
};

// Every secured policy signs symmetrically with HMAC-SHA256, encrypts with
// AES-CBC and uses nonces of this length.
inline constexpr size_t kNonceLength = 32;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kHmacSize = 32;

// The secured policy with this URI, or nullptr (also for None).
const Policy* FindPolicy(std::string_view uri);

}  // namespace tallywick::opcua::crypto
