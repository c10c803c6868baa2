/*
 * Derives the symmetric keys of a channel token from a secret and a seed through P_SHA256, then
 * uses them for HMAC-SHA256 signatures and unpadded AES-CBC, all through OpenSSL. AesCbc takes the
 * struct that DeriveKeys fills: the length of its encrypting key picks AES-128 or AES-256, and its
 * IV starts the chain. Each failure comes back as a Result error, and no partial output is
 * returned.
 */
#include "protocols/opcua/crypto/symmetric.h"

#include <openssl/evp.h>

#include <memory>

#include "protocols/opcua/crypto/p_sha256.h"

namespace tallywick::opcua::crypto {

Result<SymmetricKeys> DeriveKeys(const Policy& policy, std::string_view secret, std::string_view seed) {
  // Asks for exactly as many bytes as the three cuts need, with the IV taking one AES block. For
  // 32-byte signing and encrypting keys that is 32 + 32 + 16 = 80 bytes.
  Result<std::string> bytes =
      PSha256(secret, seed, policy.signingKeyLength + policy.encryptingKeyLength + kAesBlockSize);
  if (!bytes.ok()) return bytes.error();
  std::string_view b = *bytes;
  SymmetricKeys keys;
  keys.signingKey = std::string(b.substr(0, policy.signingKeyLength));
  keys.encryptingKey = std::string(b.substr(policy.signingKeyLength, policy.encryptingKeyLength));
  // The IV is everything after both keys, so it is one block long whenever PSha256 returns the
  // length it was asked for.
  keys.iv = std::string(b.substr(policy.signingKeyLength + policy.encryptingKeyLength));
  return keys;
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kHmacSize, '\0');
  size_t len = 0;
  char digest[] = "SHA256";
  // EVP_Q_mac does the whole HMAC in one call. The length check also refuses a digest shorter than
  // kHmacSize, so a caller never gets a buffer that is only partly filled.
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                 reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) ||
      len != kHmacSize) {
    return Error::New("HMAC-SHA256 failed");
  }
  return out;
}

Result<std::string> AesCbc(bool encrypt, const SymmetricKeys& keys, std::string_view data) {
  if (data.size() % kAesBlockSize != 0) return Error::New("AES data is not whole blocks");
  // Any encrypting key that is not 16 bytes long selects AES-256. A 32-byte key from DeriveKeys
  // gives AES-256-CBC.
  const EVP_CIPHER* cipher = keys.encryptingKey.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* key = reinterpret_cast<const unsigned char*>(keys.encryptingKey.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(keys.iv.data());
  // With padding off, the output is the same size as the input. The length check after the update
  // relies on this.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Error::New("AES could not start");
  }
  std::string out(data.size(), '\0');
  int len = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // With padding off, the final call should add nothing. Checking that len + tail equals the input
  // size catches any short output.
  if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      static_cast<size_t>(len + tail) != data.size()) {
    return Error::New("AES failed");
  }
  return out;
}

}  // namespace tallywick::opcua::crypto
