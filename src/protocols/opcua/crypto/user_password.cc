/*
 * Builds the secret that a UserNameIdentityToken carries: a little-endian 32-bit length, then the
 * password, then the server nonce. This plaintext is encrypted with RSA to the public key in the
 * server's DER certificate, using the policy's asymmetric algorithm. The plaintext is wiped after
 * the call, whether the encryption worked or not.
 */
#include "protocols/opcua/crypto/user_password.h"

#include <openssl/crypto.h>

#include "protocols/opcua/crypto/rsa.h"

namespace tallywick::opcua::crypto {

Result<std::string> EncryptUserPassword(const Policy& policy, std::string_view serverCertificateDer,
                                        std::string_view password, std::string_view serverNonce) {
  Result<PKey> key = PublicKeyOfCertificate(serverCertificateDer);
  if (!key.ok()) return Error::Wrap("the server's certificate: " + key.error().text(), key.error());
  // The length counts what follows it: the password and the nonce.
  uint32_t n = static_cast<uint32_t>(password.size() + serverNonce.size());
  std::string plain;
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  plain.append(password);
  plain.append(serverNonce);
  Result<std::string> sealed = RsaEncrypt(key->get(), policy.encrypt, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return sealed;
}

}  // namespace tallywick::opcua::crypto
