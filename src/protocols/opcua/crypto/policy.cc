/*
 * Maps a security policy URI to a fixed table entry of algorithms and sizes. FindPolicy scans the
 * table and returns a pointer into static storage, so the pointer stays valid for the life of the
 * program.
 */
#include "protocols/opcua/crypto/policy.h"

#include "protocols/opcua/policy_uris.h"

namespace tallywick::opcua::crypto {
namespace {

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// Fields follow Policy's order. The first two entries differ only in the AES key length, so
// Aes128Sha256RsaOaep tokens get 16-byte encrypting keys and Basic256Sha256 tokens 32.
constexpr Policy kPolicies[] = {
    {kPolicyBasic256Sha256, AsymmetricSign::kPkcs1Sha256, kRsaSha256, AsymmetricEncrypt::kOaepSha1,
     kRsaOaep, 32, 32, 2048, 4096},
    {kPolicyAes128Sha256RsaOaep, AsymmetricSign::kPkcs1Sha256, kRsaSha256,
     AsymmetricEncrypt::kOaepSha1, kRsaOaep, 32, 16, 2048, 4096},
    {kPolicyAes256Sha256RsaPss, AsymmetricSign::kPssSha256, kRsaPssSha256,
     AsymmetricEncrypt::kOaepSha256, kRsaOaepSha256, 32, 32, 2048, 4096},
};

}  // namespace

// Exact, case-sensitive comparison; a URI not in the table gives nullptr.
const Policy* FindPolicy(std::string_view uri) {
  for (const Policy& p : kPolicies) {
    if (p.uri == uri) return &p;
  }
  return nullptr;
}

}  // namespace tallywick::opcua::crypto
