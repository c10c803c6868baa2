// RSA keys and the asymmetric algorithms of the secured policies.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/crypto/policy.h"

namespace tallywick::opcua::crypto {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

// The private key of a PEM block (PKCS #8 or PKCS #1); it must be RSA.
Result<PKey> PrivateKeyFromPem(std::string_view pem);
// The first certificate of `der` (a certificate or a chain of them): its
// own DER bytes.
Result<std::string> LeafCertificate(std::string_view der);
// The RSA public key of the first certificate of `der`.
Result<PKey> PublicKeyOfCertificate(std::string_view der);

// The modulus length in bytes: the size of a signature and of one
// encrypted block.
size_t KeyBytes(EVP_PKEY* key);
// The most plain bytes one encrypted block of this key can hold.
size_t PlainBlockSize(AsymmetricEncrypt alg, size_t keyBytes);

Result<std::string> RsaSign(EVP_PKEY* key, AsymmetricSign alg, std::string_view data);
// True only for a valid signature of `data`.
bool RsaVerify(EVP_PKEY* key, AsymmetricSign alg, std::string_view data, std::string_view sig);

// Encrypts in as many blocks as `plain` needs, each of PlainBlockSize bytes
// but the last.
Result<std::string> RsaEncrypt(EVP_PKEY* key, AsymmetricEncrypt alg, std::string_view plain);
// Decrypts whole blocks of KeyBytes each.
Result<std::string> RsaDecrypt(EVP_PKEY* key, AsymmetricEncrypt alg, std::string_view cipher);

}  // namespace tallywick::opcua::crypto
