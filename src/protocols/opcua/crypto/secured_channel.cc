/*
 * Implements ChannelCrypto for the secured policies: open-channel chunks are signed with our RSA
 * key and encrypted to the peer's, and later chunks are signed with HMAC-SHA256 and, in
 * SignAndEncrypt mode, encrypted with AES-CBC under keys derived from the two nonces.
 * MakeSecuredChannel checks our credentials and the peer certificate, then builds a SecuredChannel
 * holding both leaf certificates and keys. SetToken must run before SealSymmetric; it keeps the
 * current and previous token so chunks under the previous one still open after a renewal. Sealing
 * pads, writes the final size into the header, signs header and body, then encrypts all but the
 * header; opening reverses this and rewrites the size to the returned length.
 */
#include "protocols/opcua/crypto/secured_channel.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <optional>
#include <utility>

#include "protocols/opcua/crypto/rsa.h"
#include "protocols/opcua/crypto/symmetric.h"
#include "protocols/opcua/status.h"

namespace tallywick::opcua::crypto {
namespace {

// The message size sits at offset 4 of this header; setSize and checkFrame use it there.
constexpr size_t kMessageHeaderSize = 12;  // type, chunk type, size, channel id
// Above this key size one padding-size byte cannot cover a block, so a
// second (ExtraPaddingSize) follows the padding.
constexpr size_t kOneBytePaddingKeyBytes = 256;

Error checksFailed(std::string why) {
  return Error::WithDetail("the message failed its security checks: " + why,
                           StatusDetail(kBadSecurityChecksFailed));
}

// Little-endian; the caller ensures four bytes exist from `at`.
uint32_t getUint32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

void putUint32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putByteString(std::string& out, std::string_view b) {
  putUint32(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}

// Reads a length-prefixed byte string at `at`; null (-1) reads as empty.
std::optional<std::string_view> getByteString(std::string_view b, size_t& at) {
  // Fewer than four bytes left, or a length running past the end, gives nothing and leaves the
  // result unusable.
  if (b.size() - at < 4) return std::nullopt;
  uint32_t n = getUint32(b, at);
  at += 4;
  if (n == 0xFFFFFFFF) return std::string_view();
  if (b.size() - at < n) return std::nullopt;
  std::string_view s = b.substr(at, n);
  at += n;
  return s;
}

// Writes the message size little-endian into bytes 4 to 7, so the chunk must already hold a
// header.
void setSize(std::string& chunk, size_t size) {
  for (int i = 0; i < 4; ++i) chunk[4 + static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
}

// The 20-byte SHA-1 thumbprint of a DER certificate, as the security header carries it.
std::string sha1(std::string_view data) {
  std::string out(20, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha1(),
             nullptr);
  return out;
}

// Appends PaddingSize, the padding and (for big keys) ExtraPaddingSize so
// that `used` bytes plus these fill whole blocks. `used` counts everything
// that will be encrypted but the padding itself.
void appendPadding(std::string& chunk, size_t used, size_t block, bool extra) {
  // Example: used 100, block 16, no extra byte: fixed is 101, 101 % 16 = 5, so pad is 11, and 100
  // + 1 + 11 = 112 fills seven blocks. PaddingSize and every padding byte hold pad's low byte.
  size_t fixed = used + 1 + (extra ? 1 : 0);
  size_t pad = (block - fixed % block) % block;
  char low = static_cast<char>(pad & 0xFF);
  chunk.push_back(low);
  chunk.append(pad, low);
  // ExtraPaddingSize holds pad's high byte, needed once a block exceeds 256 bytes.
  if (extra) chunk.push_back(static_cast<char>(pad >> 8));
}

// The length of `data` without its padding, or nothing when the padding is
// not what a sender writes.
std::optional<size_t> withoutPadding(std::string_view data, bool extra) {
  // Reads PaddingSize just before the optional extra byte and checks it and every padding byte
  // equal the low byte. For the 112-byte example above the last byte is 11, so start is 112 - 1 -
  // 11 = 100, the length before padding.
  size_t tail = extra ? 2 : 1;
  if (data.size() < tail) return std::nullopt;
  auto low = static_cast<unsigned char>(data[data.size() - tail]);
  size_t pad = low;
  if (extra) pad |= static_cast<size_t>(static_cast<unsigned char>(data.back())) << 8;
  if (data.size() < pad + tail) return std::nullopt;
  size_t start = data.size() - tail - pad;
  for (size_t i = start; i < data.size() - (extra ? 1 : 0); ++i) {
    if (static_cast<unsigned char>(data[i]) != low) return std::nullopt;
  }
  return start;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class SecuredChannel final : public ChannelCrypto {
 public:
  SecuredChannel(const Policy& policy, SecurityMode mode, Side side, std::string ourCert, PKey ourKey,
                 std::string peerCert, PKey peerKey)
      : policy_(policy),
        mode_(mode),
        side_(side),
        ourCert_(std::move(ourCert)),
        ourKey_(std::move(ourKey)),
        peerCert_(std::move(peerCert)),
        peerKey_(std::move(peerKey)) {}

  std::string_view policyUri() const override { return policy_.uri; }
  SecurityMode mode() const override { return mode_; }

  // Written as security policy URI, our leaf certificate, then the SHA-1 thumbprint of the peer's
  // leaf; checkAsymmetricHeader reads this same layout on the other side.
  std::string AsymmetricHeader() const override {
    std::string h;
    putByteString(h, policy_.uri);
    putByteString(h, ourCert_);
    putByteString(h, sha1(peerCert_));
    return h;
  }

  // The open request and answer are signed and encrypted in either mode.
  size_t AsymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const override {
    // Example: chunk 8192 and header 1000 leave 7192, 28 blocks of 256; with OAEP-SHA1 each holds
    // 214, so room is 5992. Minus a 256-byte signature and one PaddingSize byte gives 5735 body
    // bytes.
    size_t cipherBlock = KeyBytes(peerKey_.get());
    size_t blocks = chunkSize > headerBytes ? (chunkSize - headerBytes) / cipherBlock : 0;
    size_t room = blocks * PlainBlockSize(policy_.encrypt, cipherBlock);
    size_t footer = KeyBytes(ourKey_.get()) + 1 + (cipherBlock > kOneBytePaddingKeyBytes ? 1 : 0);
    return room > footer ? room - footer : 0;
  }

  size_t SymmetricBodyCapacity(size_t chunkSize, size_t headerBytes) const override {
    size_t room = chunkSize > headerBytes ? chunkSize - headerBytes : 0;
    size_t footer = kHmacSize;
    if (mode_ == SecurityMode::kSignAndEncrypt) {
      // AES-CBC keeps whole 16-byte blocks; the extra footer byte is PaddingSize. Example: chunk
      // 8192, header 24: 8168 rounds to 8160, minus 33 gives 8127.
      room -= room % kAesBlockSize;
      footer += 1;
    }
    return room > footer ? room - footer : 0;
  }

  Result<std::string> SealAsymmetric(std::string_view plain, size_t headerBytes) const override {
    if (headerBytes < kMessageHeaderSize || plain.size() < headerBytes) {
      return Error::New("a chunk to seal is shorter than its header");
    }
    size_t cipherBlock = KeyBytes(peerKey_.get());
    size_t plainBlock = PlainBlockSize(policy_.encrypt, cipherBlock);
    size_t sigSize = KeyBytes(ourKey_.get());
    std::string chunk(plain);
    // The signature is encrypted along with the body, so the padding must fill blocks counting it
    // too.
    appendPadding(chunk, plain.size() - headerBytes + sigSize, plainBlock,
                  cipherBlock > kOneBytePaddingKeyBytes);
    // The padded body plus signature is a whole number of plain blocks, each becoming one
    // key-sized cipher block; that count times cipherBlock plus the header is the sealed size.
    setSize(chunk, headerBytes + (chunk.size() - headerBytes + sigSize) / plainBlock * cipherBlock);
    // The signature covers the header with its final size field, so setSize must come first.
    Result<std::string> sig = RsaSign(ourKey_.get(), policy_.sign, chunk);
    if (!sig.ok()) return sig.error();
    chunk += *sig;
    Result<std::string> sealed =
        RsaEncrypt(peerKey_.get(), policy_.encrypt, std::string_view(chunk).substr(headerBytes));
    if (!sealed.ok()) return sealed.error();
    // The header stays in clear; the encrypted body and signature replace the rest.
    chunk.resize(headerBytes);
    return chunk + *sealed;
  }

  Result<std::string> OpenAsymmetric(std::string_view chunk, size_t headerBytes) const override {
    // The security header starts right after the 12-byte message header and runs up to
    // headerBytes.
    if (Error e = checkFrame(chunk, headerBytes)) return e;
    if (Error e = checkAsymmetricHeader(chunk.substr(kMessageHeaderSize, headerBytes - kMessageHeaderSize))) {
      return e;
    }
    // We decrypt with our key; the signature is as long as the peer's modulus.
    size_t ourBytes = KeyBytes(ourKey_.get());
    size_t sigSize = KeyBytes(peerKey_.get());
    Result<std::string> plain = RsaDecrypt(ourKey_.get(), policy_.encrypt, chunk.substr(headerBytes));
    if (!plain.ok()) return checksFailed(plain.error().text());
    if (plain->size() < sigSize) return checksFailed("the signature is cut short");
    // Rebuilds header plus decrypted body, the exact bytes the sender signed, before checking the
    // signature.
    std::string signedPart(chunk.substr(0, headerBytes));
    signedPart.append(*plain, 0, plain->size() - sigSize);
    if (!RsaVerify(peerKey_.get(), policy_.sign, signedPart,
                   std::string_view(*plain).substr(plain->size() - sigSize))) {
      return checksFailed("the signature is wrong");
    }
    // The sender padded to blocks of the receiver's key, which is ours here, so our key size
    // decides the extra byte.
    std::optional<size_t> end = withoutPadding(std::string_view(signedPart).substr(headerBytes),
                                               ourBytes > kOneBytePaddingKeyBytes);
    if (!end) return checksFailed("the padding is wrong");
    signedPart.resize(headerBytes + *end);
    // The size field now matches the stripped chunk returned.
    setSize(signedPart, signedPart.size());
    return signedPart;
  }

  Result<std::string> SealSymmetric(std::string_view plain, size_t headerBytes,
                                    uint32_t tokenId) const override {
    if (headerBytes < kMessageHeaderSize || plain.size() < headerBytes) {
      return Error::New("a chunk to seal is shorter than its header");
    }
    // Sealing uses only the current token; the previous one serves only for opening.
    if (!current_ || current_->id != tokenId) {
      return Error::New("no keys for security token " + std::to_string(tokenId));
    }
    const SymmetricKeys& keys = current_->send;
    std::string chunk(plain);
    bool encrypt = mode_ == SecurityMode::kSignAndEncrypt;
    // The HMAC is encrypted too, so it counts toward filling AES blocks.
    if (encrypt) appendPadding(chunk, plain.size() - headerBytes + kHmacSize, kAesBlockSize, false);
    // AES-CBC keeps the length, so chunk plus HMAC is already the final sealed size.
    setSize(chunk, chunk.size() + kHmacSize);
    Result<std::string> mac = HmacSha256(keys.signingKey, chunk);
    if (!mac.ok()) return mac.error();
    chunk += *mac;
    if (!encrypt) return chunk;
    Result<std::string> sealed = AesCbc(true, keys, std::string_view(chunk).substr(headerBytes));
    if (!sealed.ok()) return sealed.error();
    chunk.resize(headerBytes);
    return chunk + *sealed;
  }

  Result<std::string> OpenSymmetric(std::string_view chunk, size_t headerBytes,
                                    uint32_t tokenId) const override {
    if (Error e = checkFrame(chunk, headerBytes)) return e;
    const Token* token = tokenFor(tokenId);
    if (!token) return checksFailed("unknown security token " + std::to_string(tokenId));
    // When the header has room, its first four bytes after the message header must name the token
    // whose keys are used.
    if (headerBytes >= kMessageHeaderSize + 4 && getUint32(chunk, kMessageHeaderSize) != tokenId) {
      return checksFailed("the chunk names another security token");
    }
    bool encrypt = mode_ == SecurityMode::kSignAndEncrypt;
    std::string plain(chunk);
    if (encrypt) {
      // Decrypts with the token's receive keys; the header is left in clear.
      Result<std::string> body = AesCbc(false, token->receive, chunk.substr(headerBytes));
      if (!body.ok()) return checksFailed(body.error().text());
      plain.replace(headerBytes, std::string::npos, *body);
    }
    // Checked after decryption since only then is the plain length known.
    if (plain.size() < headerBytes + kHmacSize) return checksFailed("the signature is cut short");
    std::string_view signedPart = std::string_view(plain).substr(0, plain.size() - kHmacSize);
    Result<std::string> mac = HmacSha256(token->receive.signingKey, signedPart);
    if (!mac.ok()) return mac.error();
    if (!sameBytes(*mac, std::string_view(plain).substr(signedPart.size()))) {
      return checksFailed("the signature is wrong");
    }
    // In Sign mode nothing was padded, so only the HMAC is dropped.
    size_t end = signedPart.size();
    if (encrypt) {
      std::optional<size_t> body = withoutPadding(signedPart.substr(headerBytes), false);
      if (!body) return checksFailed("the padding is wrong");
      end = headerBytes + *body;
    }
    plain.resize(end);
    setSize(plain, plain.size());
    return plain;
  }

  std::string NewNonce() const override {
    std::string nonce(kNonceLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
      return {};  // SetToken refuses a nonce of the wrong length
    }
    return nonce;
  }

  Error SetToken(uint32_t tokenId, std::string_view clientNonce, std::string_view serverNonce) override {
    if (clientNonce.size() != kNonceLength || serverNonce.size() != kNonceLength) {
      return checksFailed("a nonce is not " + std::to_string(kNonceLength) + " bytes long");
    }
    // Each side sends with keys whose secret is the other side's nonce.
    Result<SymmetricKeys> clientKeys = DeriveKeys(policy_, serverNonce, clientNonce);
    if (!clientKeys.ok()) return clientKeys.error();
    Result<SymmetricKeys> serverKeys = DeriveKeys(policy_, clientNonce, serverNonce);
    if (!serverKeys.ok()) return serverKeys.error();
    // clientKeys are what the client sends with; the server swaps so its send keys are serverKeys
    // and each side's receive keys equal the other's send keys.
    Token t{tokenId, std::move(*clientKeys), std::move(*serverKeys)};
    if (side_ == Side::kServer) std::swap(t.send, t.receive);
    // The old current becomes previous and the older previous is dropped, so at most two tokens
    // open chunks.
    previous_ = std::move(current_);
    current_ = std::move(t);
    return {};
  }

  Result<Signature> SignForServer(std::string_view serverCertificate,
                                  std::string_view serverNonce) const override {
    // Signs the given certificate bytes followed by the nonce with our key, under the policy's
    // asymmetric signing algorithm.
    std::string data(serverCertificate);
    data.append(serverNonce);
    Result<std::string> sig = RsaSign(ourKey_.get(), policy_.sign, data);
    if (!sig.ok()) return sig.error();
    return Signature{std::string(policy_.signUri), std::move(*sig)};
  }

  Error VerifyServerSignature(std::string_view clientCertificate, std::string_view clientNonce,
                              const Signature& sig) const override {
    // The algorithm URI must equal the policy's exactly before any verification is tried.
    if (sig.algorithm != policy_.signUri) {
      return checksFailed("the signature algorithm " + sig.algorithm + " is not the policy's");
    }
    // Builds the same certificate-then-nonce bytes and checks them against the peer's public key.
    std::string data(clientCertificate);
    data.append(clientNonce);
    if (!RsaVerify(peerKey_.get(), policy_.sign, data, sig.bytes)) {
      return checksFailed("the signature is wrong");
    }
    return {};
  }

 private:
  struct Token {
    uint32_t id = 0;
    SymmetricKeys send;
    SymmetricKeys receive;
  };

  // Current is tried before previous; an ID matching neither gives nullptr.
  const Token* tokenFor(uint32_t id) const {
    if (current_ && current_->id == id) return &*current_;
    if (previous_ && previous_->id == id) return &*previous_;
    return nullptr;
  }

  static Error checkFrame(std::string_view chunk, size_t headerBytes) {
    if (headerBytes < kMessageHeaderSize || chunk.size() <= headerBytes) {
      return checksFailed("the chunk is shorter than its header");
    }
    // The size field at offset 4 must equal the bytes actually received.
    if (getUint32(chunk, 4) != chunk.size()) return checksFailed("the chunk's size field is wrong");
    return {};
  }

  // The answer must come from the certificate we encrypted to, under our
  // policy, and be meant for our certificate.
  Error checkAsymmetricHeader(std::string_view header) const {
    size_t at = 0;
    std::optional<std::string_view> uri = getByteString(header, at);
    std::optional<std::string_view> sender = getByteString(header, at);
    std::optional<std::string_view> thumbprint = getByteString(header, at);
    // All three fields must read and together consume the whole security header.
    if (!uri || !sender || !thumbprint || at != header.size()) {
      return checksFailed("the security header can't be read");
    }
    if (*uri != policy_.uri) return checksFailed("the security policy is not the one asked for");
    Result<std::string> leaf = LeafCertificate(*sender);
    // The sender may send a chain; only its leaf is compared with the stored peer leaf.
    if (!leaf.ok() || *leaf != peerCert_) return checksFailed("the sender's certificate is not the expected one");
    if (*thumbprint != sha1(ourCert_)) return checksFailed("the chunk is meant for another certificate");
    return {};
  }

  const Policy& policy_;
  SecurityMode mode_;
  Side side_;
  std::string ourCert_;   // leaf DER
  PKey ourKey_;
  std::string peerCert_;  // leaf DER
  PKey peerKey_;
  std::optional<Token> current_;
  std::optional<Token> previous_;
};

Error checkKeySize(const Policy& policy, EVP_PKEY* key, std::string_view whose) {
  size_t bits = static_cast<size_t>(EVP_PKEY_get_bits(key));
  // Rejects a key outside the policy's range and names the policy by its URI after kPolicyPrefix.
  if (bits < policy.minRsaBits || bits > policy.maxRsaBits) {
    return Error::New(std::string(whose) + " key has " + std::to_string(bits) + " bits; " +
                      std::string(policy.uri.substr(kPolicyPrefix.size())) + " needs " +
                      std::to_string(policy.minRsaBits) + " to " + std::to_string(policy.maxRsaBits));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<ChannelCrypto>> MakeSecuredChannel(const Policy& policy, SecurityMode mode,
                                                          const Credentials& ours,
                                                          std::string_view peerCertificateDer,
                                                          Side side) {
  // Mode None is refused, since the secured policies always sign.
  if (mode != SecurityMode::kSign && mode != SecurityMode::kSignAndEncrypt) {
    return Error::New("security policy " + std::string(policy.uri) + " needs mode Sign or SignAndEncrypt");
  }
  Result<std::string> ourCert = LeafCertificate(ours.certificate);
  if (!ourCert.ok()) return Error::Wrap("our certificate: " + ourCert.error().text(), ourCert.error());
  Result<PKey> ourPublic = PublicKeyOfCertificate(*ourCert);
  if (!ourPublic.ok()) return Error::Wrap("our certificate: " + ourPublic.error().text(), ourPublic.error());
  Result<PKey> ourKey = PrivateKeyFromPem(ours.privateKeyPem);
  if (!ourKey.ok()) return ourKey.error();
  // Refuses a private key whose public half differs from our certificate's key.
  if (EVP_PKEY_eq(ourPublic->get(), ourKey->get()) != 1) {
    return Error::New("our private key does not belong to our certificate");
  }
  if (Error e = checkKeySize(policy, ourKey->get(), "our")) return e;
  // Error messages name the peer by the side it plays.
  std::string peer = side == Side::kClient ? "the server's" : "the client's";
  Result<std::string> peerCert = LeafCertificate(peerCertificateDer);
  if (!peerCert.ok()) return Error::Wrap(peer + " certificate: " + peerCert.error().text(), peerCert.error());
  Result<PKey> peerKey = PublicKeyOfCertificate(*peerCert);
  if (!peerKey.ok()) return Error::Wrap(peer + " certificate: " + peerKey.error().text(), peerKey.error());
  if (Error e = checkKeySize(policy, peerKey->get(), peer)) return e;
  return std::unique_ptr<ChannelCrypto>(std::make_unique<SecuredChannel>(
      policy, mode, side, std::move(*ourCert), std::move(*ourKey), std::move(*peerCert),
      std::move(*peerKey)));
}

}  // namespace tallywick::opcua::crypto
