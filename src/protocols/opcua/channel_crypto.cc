/*
 * Builds the ChannelCrypto for a security policy and encrypts user passwords. Policy None is
 * served here by a pass-through implementation that only fixes each chunk's size field. Every
 * other supported policy is looked up in the crypto policy table and built as the client side of a
 * secured channel. EncryptPassword makes the same split: None or an empty URI leaves the password
 * as it is, and any other policy encrypts it with the server certificate and nonce.
 */
#include "protocols/opcua/channel_crypto.h"

#include <utility>

#include "protocols/opcua/crypto/policy.h"
#include "protocols/opcua/crypto/secured_channel.h"
#include "protocols/opcua/crypto/user_password.h"

namespace tallywick::opcua {
namespace {

// Appends `v` as four little-endian bytes, the OPC UA binary form; -1 becomes FF FF FF FF.
void putInt32(std::string& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// Writes the chunk's total length into its size field (bytes 4..7).
std::string withSize(std::string_view plain) {
  // Expects `plain` to hold at least the 8-byte message header. A 100-byte chunk gets 64 00 00 00
  // at bytes 4..7.
  std::string out(plain);
  uint32_t n = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Policy None: no signature, no encryption.
class NoneCrypto final : public ChannelCrypto {
 public:
  std::string_view policyUri() const override { return kPolicyNone; }
  SecurityMode mode() const override { return SecurityMode::kNone; }
  // The policy URI as a length-prefixed string, then two byte strings of length -1, which is how
  // OPC UA encodes a null one.
  std::string AsymmetricHeader() const override {
    std::string h;
    putInt32(h, static_cast<int32_t>(kPolicyNone.size()));
    h.append(kPolicyNone);
    putInt32(h, -1);  // no sender certificate
    putInt32(h, -1);  // no receiver thumbprint
    return h;
  }
  // Nothing is added per chunk, so the body fills all but the headers: 8192-byte chunks with 24
  // header bytes carry 8168, and headers as large as the chunk leave 0.
  size_t AsymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const override {
    return chunkSize > headerBytes ? chunkSize - headerBytes : 0;
  }
  size_t SymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const override {
    return chunkSize > headerBytes ? chunkSize - headerBytes : 0;
  }
  // Sealing only sets the final size, and opening gives the chunk back unchanged, since there is
  // neither padding nor signature to strip.
  Result<std::string> SealAsymmetric(std::string_view plain, size_t) const override {
    return withSize(plain);
  }
  Result<std::string> SealSymmetric(std::string_view plain, size_t, uint32_t) const override {
    return withSize(plain);
  }
  Result<std::string> OpenAsymmetric(std::string_view chunk, size_t) const override {
    return std::string(chunk);
  }
  Result<std::string> OpenSymmetric(std::string_view chunk, size_t, uint32_t) const override {
    return std::string(chunk);
  }
  // No nonce and no keys: the token's nonces are ignored, the client's session signature stays
  // empty, and every server signature passes.
  std::string NewNonce() const override { return {}; }
  Error SetToken(uint32_t, std::string_view, std::string_view) override { return {}; }
  Result<Signature> SignForServer(std::string_view, std::string_view) const override {
    return Signature{};
  }
  Error VerifyServerSignature(std::string_view, std::string_view, const Signature&) const override {
    return {};
  }
};

}  // namespace

// Compares against the four URIs exactly; any other string is unknown.
bool KnownPolicy(std::string_view policyUri) {
  return policyUri == kPolicyNone || policyUri == kPolicyBasic256Sha256 ||
         policyUri == kPolicyAes256Sha256RsaPss || policyUri == kPolicyAes128Sha256RsaOaep;
}

Result<std::unique_ptr<ChannelCrypto>> ChannelCrypto::Make(std::string_view policyUri,
                                                           SecurityMode mode, const Credentials& ours,
                                                           std::string_view serverCertificateDer) {
  // None is built here and never reaches the policy table, so it needs no credentials or server
  // certificate. It refuses Sign and SignAndEncrypt.
  if (policyUri == kPolicyNone) {
    if (mode != SecurityMode::kNone) return Error::New("security policy None allows only mode None");
    return std::unique_ptr<ChannelCrypto>(std::make_unique<NoneCrypto>());
  }
  const crypto::Policy* policy = crypto::FindPolicy(policyUri);
  if (!policy) return Error::New("security policy " + std::string(policyUri) + " is not supported");
  // The secured implementation, built for the client side, checks the mode, our key and
  // certificate, and the server certificate.
  return crypto::MakeSecuredChannel(*policy, mode, ours, serverCertificateDer, crypto::Side::kClient);
}

Result<EncryptedSecret> EncryptPassword(std::string_view tokenPolicyUri,
                                        std::string_view serverCertificateDer,
                                        std::string_view password, std::string_view serverNonce) {
  // An empty token policy and None both send the password in clear under an empty algorithm URI.
  // Client::connectLocked allows this only on a SignAndEncrypt channel.
  if (tokenPolicyUri.empty() || tokenPolicyUri == kPolicyNone) {
    return EncryptedSecret{"", std::string(password)};
  }
  const crypto::Policy* policy = crypto::FindPolicy(tokenPolicyUri);
  if (!policy) return Error::New("security policy " + std::string(tokenPolicyUri) + " is not supported");
  Result<std::string> bytes =
      crypto::EncryptUserPassword(*policy, serverCertificateDer, password, serverNonce);
  if (!bytes.ok()) return bytes.error();
  // The secret carries the policy's encryption URI, which tells the server how to decrypt it.
  return EncryptedSecret{std::string(policy->encryptUri), std::move(*bytes)};
}

}  // namespace tallywick::opcua
