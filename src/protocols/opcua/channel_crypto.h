// The cryptography of one OPC UA secure channel: the security policy's
// algorithms applied to message chunks, to the session signatures and to a
// user's password. The channel and session code build the plain bytes; this
// signs, encrypts, checks and decrypts them. Policy None passes chunks
// through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/policy_uris.h"

namespace tallywick::opcua {

enum class SecurityMode : uint32_t { kNone = 1, kSign = 2, kSignAndEncrypt = 3 };

// True for the policy URIs of policy_uris.h.
bool KnownPolicy(std::string_view policyUri);

// The client's own application instance certificate and its key.
struct Credentials {
  std::string certificate;    // DER
  std::string privateKeyPem;  // PKCS#8 PEM
};

// A signature as the session services carry it (SignatureData).
struct Signature {
  std::string algorithm;  // the algorithm URI; empty under policy None
  std::string bytes;
};

// A password encrypted for a user token policy (UserNameIdentityToken).
struct EncryptedSecret {
  std::string algorithm;  // the encryption algorithm URI; empty when sent in clear
  std::string bytes;
};

// Chunk layout, for every function below that takes a whole chunk:
//   message header  "OPN"/"MSG"/"CLO", chunk type, uint32 size, uint32 channel id
//   security header  asymmetric (OPN) or symmetric (token id)
//   sequence header  uint32 sequence number, uint32 request id
//   body, then padding and signature as the mode asks.
// `headerBytes` is the length of message header + security header; the
// signature and encryption cover what the standard says they cover.
class ChannelCrypto {
 public:
  // Fails on an unknown policy, a mode that does not fit the policy, a key
  // or certificate that cannot be read, or a key size outside the policy.
  static Result<std::unique_ptr<ChannelCrypto>> Make(std::string_view policyUri, SecurityMode mode,
                                                     const Credentials& ours,
                                                     std::string_view serverCertificateDer);
  virtual ~ChannelCrypto() = default;

  virtual std::string_view policyUri() const = 0;
  virtual SecurityMode mode() const = 0;

  // The asymmetric security header of an OPN chunk: policy URI, our
  // certificate and the server certificate's SHA-1 thumbprint (null ones under None).
  virtual std::string AsymmetricHeader() const = 0;
  // The most body bytes (sequence header + body) one chunk of `chunkSize`
  // bytes can carry after header, padding and signature.
  virtual size_t AsymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const = 0;
  virtual size_t SymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const = 0;

  // Seals a chunk: `plain` is the whole chunk with its size field still to be
  // fixed; the result has padding, signature, encryption and the final size.
  virtual Result<std::string> SealAsymmetric(std::string_view plain, size_t headerBytes) const = 0;
  virtual Result<std::string> SealSymmetric(std::string_view plain, size_t headerBytes,
                                            uint32_t tokenId) const = 0;
  // Opens a received chunk: checks, decrypts and verifies it, and gives the
  // chunk in plain form without padding and signature. A chunk that fails any
  // check gives an error carrying BadSecurityChecksFailed.
  virtual Result<std::string> OpenAsymmetric(std::string_view chunk, size_t headerBytes) const = 0;
  virtual Result<std::string> OpenSymmetric(std::string_view chunk, size_t headerBytes,
                                            uint32_t tokenId) const = 0;

  // A fresh client nonce of the policy's length (empty under None).
  virtual std::string NewNonce() const = 0;
  // Derives the symmetric keys of a token from both nonces. Keys of the
  // previous token stay usable for opening chunks until a newer one is set.
  virtual Error SetToken(uint32_t tokenId, std::string_view clientNonce,
                         std::string_view serverNonce) = 0;

  // CreateSession/ActivateSession: our signature over the server certificate
  // and the server nonce, and the check of the server's over ours.
  virtual Result<Signature> SignForServer(std::string_view serverCertificate,
                                          std::string_view serverNonce) const = 0;
  virtual Error VerifyServerSignature(std::string_view clientCertificate,
                                      std::string_view clientNonce, const Signature& sig) const = 0;
};

// Encrypts `password` for a user token policy whose security policy is
// `tokenPolicyUri` with the server's certificate and the session's server
// nonce. Under None it stays as it is, so the client uses None only on a
// channel that encrypts.
Result<EncryptedSecret> EncryptPassword(std::string_view tokenPolicyUri,
                                        std::string_view serverCertificateDer,
                                        std::string_view password, std::string_view serverNonce);

}  // namespace tallywick::opcua
