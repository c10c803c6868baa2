/*
 * Tests the secured-channel crypto for three RSA policies in both Sign and SignAndEncrypt modes.
 * Each test builds a client end with ChannelCrypto::Make and a server end with
 * crypto::MakeSecuredChannel from a second key pair, then seals chunks at one end and opens them
 * at the other. Asymmetric OPN chunks need only the certificates. Symmetric MSG chunks first need
 * SetToken on both ends with the same token id and nonce pair. Helpers build plain chunks with a
 * zero size field, and each opened chunk is compared with that plain chunk once its size field is
 * filled in.
 */
#include "protocols/opcua/channel_crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocols/opcua/certificate.h"
#include "protocols/opcua/crypto/p_sha256.h"
#include "protocols/opcua/crypto/policy.h"
#include "protocols/opcua/crypto/rsa.h"
#include "protocols/opcua/crypto/secured_channel.h"
#include "protocols/opcua/crypto/symmetric.h"
#include "protocols/opcua/status.h"

namespace tallywick::opcua {
namespace {

// Decodes pairs of hex digits, and a trailing odd digit is dropped. std::stoi throws on a pair
// that isn't hex.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// On failure this records a test failure and returns empty Credentials, so callers get an empty
// value instead of an exception.
Credentials mustMakeCredentials(int bits) {
  Result<Credentials> c = MakeSelfSignedCertificate("urn:test:" + std::to_string(bits), "test-host", bits);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : Credentials{};
}

// RSA keys are slow to make: each is made once, when a test first needs it.
struct Keys {
  // Each template index N owns its own function-local static, so each of the five key pairs is
  // generated at most once per process, on its first use. The bits argument only matters on that
  // first call for a given N.
  const Credentials& client = make<0>(2048);
  const Credentials& server = make<1>(2048);
  const Credentials& otherServer = make<2>(2048);
  template <int N>
  static const Credentials& make(int bits) {
    // The pointer is never deleted, so returned references stay valid until the process exits.
    static const Credentials* c = new Credentials(mustMakeCredentials(bits));
    return *c;
  }
};
const Keys& keys() {
  // The three 2048-bit pairs are generated together the first time keys() is called.
  static const Keys k;
  return k;
}
// Uses its own index, so tests that don't ask for the 4096-bit pair never pay for generating it.
const Credentials& bigServerKeys() { return Keys::make<3>(4096); }  // needs ExtraPaddingSize
// Used only to check that Make refuses keys this small.
const Credentials& tooSmallKeys() { return Keys::make<4>(1024); }

const std::string_view kSecuredPolicies[] = {kPolicyBasic256Sha256, kPolicyAes128Sha256RsaOaep,
                                             kPolicyAes256Sha256RsaPss};
const SecurityMode kSecuredModes[] = {SecurityMode::kSign, SecurityMode::kSignAndEncrypt};

std::string modeName(SecurityMode m) { return m == SecurityMode::kSign ? "Sign" : "SignAndEncrypt"; }

// Both ends of one channel: the client as the agent makes it, the server
// from the other key pair.
struct Channel {
  std::unique_ptr<ChannelCrypto> client;
  std::unique_ptr<ChannelCrypto> server;
};

Channel makeChannel(std::string_view policy, SecurityMode mode, const Credentials& client,
                    const Credentials& server) {
  Channel ch;
  // The client is built through the public entry point against the server's certificate, and the
  // server is built directly on the server side with the client's certificate. A failure leaves
  // its pointer null, so callers check both.
  auto c = ChannelCrypto::Make(policy, mode, client, server.certificate);
  EXPECT_TRUE(c.ok()) << c.error().text();
  // FindPolicy's result is dereferenced unchecked, so only known policy URIs may be passed here.
  auto s = crypto::MakeSecuredChannel(*crypto::FindPolicy(policy), mode, server, client.certificate,
                                      crypto::Side::kServer);
  EXPECT_TRUE(s.ok()) << s.error().text();
  if (c.ok()) ch.client = std::move(*c);
  if (s.ok()) ch.server = std::move(*s);
  return ch;
}

uint32_t sizeField(std::string_view chunk) {
  uint32_t v = 0;
  // Reads bytes 4 to 7 as a little-endian uint32, the message size after the three-byte type and
  // one-byte chunk flag. For example, bytes 10 01 00 00 give 0x110 = 272.
  for (int i = 7; i >= 4; --i) v = (v << 8) | static_cast<unsigned char>(chunk[static_cast<size_t>(i)]);
  return v;
}

// A plain chunk: message header with a zero size, the security header, a
// sequence header and `bodySize` more bytes.
std::string plainChunk(std::string_view type, std::string_view securityHeader, size_t bodySize) {
  // The fixed part before the security header is 12 bytes: type, the 'F' flag, the size and the
  // channel id. This is why the tests pass 12 plus the asymmetric header size as hb, and 16 for
  // MSG chunks with their 4-byte token header.
  std::string c(type);
  c += 'F';
  c.append(4, '\0');
  c += std::string("\x05\x00\x00\x00", 4);  // channel id
  c += securityHeader;
  c += std::string("\x11\x00\x00\x00\x22\x00\x00\x00", 8);  // sequence number, request id
  // The body repeats a byte pattern, so the encryption checks can search the sealed output for it.
  for (size_t i = 0; i < bodySize; ++i) c.push_back(static_cast<char>(i * 7 + 3));
  return c;
}

std::string withSizeField(std::string c) {
  uint32_t n = static_cast<uint32_t>(c.size());
  // Fills bytes 4 to 7 with the total length, little-endian, which is what a sealed or opened
  // chunk must carry.
  for (int i = 0; i < 4; ++i) c[4 + static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return c;
}

std::string tokenHeader(uint32_t id) {
  std::string h;
  // The symmetric security header is just the token id as 4 little-endian bytes.
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  return h;
}

void setTokens(Channel& ch, uint32_t id) {
  // Both ends get the same id and the same two nonces so that both derive matching keys. The
  // nonces must be 32 bytes and must differ.
  std::string clientNonce = ch.client->NewNonce();
  std::string serverNonce = ch.server->NewNonce();
  ASSERT_EQ(clientNonce.size(), 32u);
  ASSERT_NE(clientNonce, serverNonce);
  ASSERT_TRUE(ch.client->SetToken(id, clientNonce, serverNonce).ok());
  ASSERT_TRUE(ch.server->SetToken(id, clientNonce, serverNonce).ok());
}

void expectChecksFailed(const Result<std::string>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  // Any failure is not enough: the status must be BadSecurityChecksFailed.
  EXPECT_EQ(statusOf(r.error()), kBadSecurityChecksFailed) << what << ": " << r.error().text();
}

TEST(OpcuaPSha256, MatchesTheTls12PrfSha256Vector) {
  // P_SHA256 is the TLS 1.2 PRF with the label moved into the seed.
  std::string secret = fromHex("9b63232436de25e783fae7d5b7c17e88");
  std::string seed = "test label" + fromHex("a0ba9f936cda311827a6f796ffd5198c");
  std::string want = fromHex(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022"
      "f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  // Three prefix lengths are checked: 32 is exactly one SHA-256 output, while 80 and 100 end
  // partway through one, which exercises truncation of the last block.
  for (size_t length : {size_t{100}, size_t{32}, size_t{80}}) {
    Result<std::string> got = crypto::PSha256(secret, seed, length);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, want.substr(0, length)) << length;
  }
}

// Seals with one end and opens with the other, in both directions, for body
// sizes at the padding's edges and at the chunk's capacity.
TEST(OpcuaChannelCrypto, AsymmetricChunksOpenAtTheOtherEndForEveryPolicyModeAndSize) {
  struct KeySet {
    const Credentials* server;
    size_t serverKeyBytes;
  };
  // The key byte count is the RSA modulus size: 256 for the 2048-bit keys and 512 for the 4096-bit
  // one. The client key is always 2048-bit, so chunks sent to the client use 256.
  const KeySet keySets[] = {{&keys().server, 256}, {&bigServerKeys(), 512}};
  for (std::string_view policy : kSecuredPolicies) {
    for (SecurityMode mode : kSecuredModes) {
      for (const KeySet& ks : keySets) {
        Channel ch = makeChannel(policy, mode, keys().client, *ks.server);
        ASSERT_TRUE(ch.client && ch.server);
        struct Direction {
          ChannelCrypto* sender;
          ChannelCrypto* receiver;
          size_t receiverKeyBytes;
          const char* name;
        };
        for (Direction d : {Direction{ch.client.get(), ch.server.get(), ks.serverKeyBytes, "to server"},
                            Direction{ch.server.get(), ch.client.get(), 256, "to client"}}) {
          std::string header = d.sender->AsymmetricHeader();
          // Bytes after hb are what gets encrypted, in blocks the size of the receiver's key.
          size_t hb = 12 + header.size();
          size_t block = d.receiverKeyBytes;
          // A body that fills four encrypted blocks exactly needs no padding
          // bytes; one more needs almost a whole block of them.
          size_t exactCap = d.sender->AsymmetricBodyCapacity(hb + 4 * block, hb);
          ASSERT_GT(exactCap, 9u);
          size_t exact = exactCap - 8;
          size_t full = d.sender->AsymmetricBodyCapacity(8192, hb) - 8;
          // Covers an empty body, the sizes around the padding edge, and the largest body that
          // fits an 8192-byte chunk.
          for (size_t n : {size_t{0}, exact - 1, exact, exact + 1, full - 1, full}) {
            std::string what = std::string(policy) + " " + modeName(mode) + " " + d.name + " body " +
                               std::to_string(n) + " key " + std::to_string(block);
            std::string plain = plainChunk("OPN", header, n);
            Result<std::string> sealed = d.sender->SealAsymmetric(plain, hb);
            ASSERT_TRUE(sealed.ok()) << what << ": " << sealed.error().text();
            EXPECT_EQ(sizeField(*sealed), sealed->size()) << what;
            // In both modes the sealed part after hb is a whole number of the receiver's RSA
            // blocks.
            EXPECT_EQ((sealed->size() - hb) % block, 0u) << what;
            EXPECT_LE(sealed->size(), 8192u) << what;
            // The 40 bytes after hb, the sequence header and the start of the body, must not
            // appear anywhere in the sealed chunk.
            EXPECT_EQ(sealed->find(plain.substr(hb, 40)), std::string::npos) << what << ": not encrypted";
            Result<std::string> opened = d.receiver->OpenAsymmetric(*sealed, hb);
            ASSERT_TRUE(opened.ok()) << what << ": " << opened.error().text();
            EXPECT_EQ(*opened, withSizeField(plain)) << what;
          }
        }
      }
    }
  }
}

TEST(OpcuaChannelCrypto, BodyCapacityIsTheMostThatFitsTheChunk) {
  for (std::string_view policy : kSecuredPolicies) {
    for (SecurityMode mode : kSecuredModes) {
      Channel ch = makeChannel(policy, mode, keys().client, bigServerKeys());
      ASSERT_TRUE(ch.client && ch.server);
      setTokens(ch, 7);
      std::string asymHeader = ch.client->AsymmetricHeader();
      size_t asymHb = 12 + asymHeader.size();
      // The sizes are 8192, one that isn't a multiple of the 512-byte block, and the 65535
      // maximum.
      for (size_t chunkSize : {size_t{8192}, size_t{8192 + 511}, size_t{65535}}) {
        std::string what = std::string(policy) + " " + modeName(mode) + " chunk " + std::to_string(chunkSize);
        size_t cap = ch.client->AsymmetricBodyCapacity(chunkSize, asymHb);
        ASSERT_GT(cap, 8u) << what;
        // A body of cap minus 8 bytes must fit and one byte more must not, which shows cap is
        // exactly the maximum rather than just a safe bound.
        auto fits = ch.client->SealAsymmetric(plainChunk("OPN", asymHeader, cap - 8), asymHb);
        auto over = ch.client->SealAsymmetric(plainChunk("OPN", asymHeader, cap - 7), asymHb);
        ASSERT_TRUE(fits.ok() && over.ok()) << what;
        EXPECT_LE(fits->size(), chunkSize) << what;
        EXPECT_GT(over->size(), chunkSize) << what;

        // Symmetric chunk sizes 0, 1 and 15 bytes above chunkSize move the limit across 16-byte
        // AES block boundaries.
        for (size_t extra : {size_t{0}, size_t{1}, size_t{15}}) {
          size_t symSize = chunkSize + extra;
          // The 16 header bytes are the 12-byte message header plus the 4-byte token id.
          size_t symCap = ch.client->SymmetricBodyCapacity(symSize, 16);
          auto symFits = ch.client->SealSymmetric(plainChunk("MSG", tokenHeader(7), symCap - 8), 16, 7);
          auto symOver = ch.client->SealSymmetric(plainChunk("MSG", tokenHeader(7), symCap - 7), 16, 7);
          ASSERT_TRUE(symFits.ok() && symOver.ok()) << what;
          EXPECT_LE(symFits->size(), symSize) << what << " +" << extra;
          EXPECT_GT(symOver->size(), symSize) << what << " +" << extra;
        }
      }
    }
  }
}

TEST(OpcuaChannelCrypto, SymmetricChunksOpenAtTheOtherEndAroundEveryBlockEdge) {
  for (std::string_view policy : kSecuredPolicies) {
    for (SecurityMode mode : kSecuredModes) {
      Channel ch = makeChannel(policy, mode, keys().client, keys().server);
      ASSERT_TRUE(ch.client && ch.server);
      setTokens(ch, 3);
      size_t full = ch.client->SymmetricBodyCapacity(8192, 16) - 8;
      // Bodies of 0 to 40 bytes cross 16-byte AES block edges at several offsets, and the last two
      // sizes fill an 8192-byte chunk.
      std::vector<size_t> sizes = {full - 1, full};
      for (size_t n = 0; n <= 40; ++n) sizes.push_back(n);
      for (ChannelCrypto* sender : {ch.client.get(), ch.server.get()}) {
        ChannelCrypto* receiver = sender == ch.client.get() ? ch.server.get() : ch.client.get();
        for (size_t n : sizes) {
          std::string what = std::string(policy) + " " + modeName(mode) + " body " + std::to_string(n) +
                             (sender == ch.client.get() ? " to server" : " to client");
          std::string plain = plainChunk("MSG", tokenHeader(3), n);
          Result<std::string> sealed = sender->SealSymmetric(plain, 16, 3);
          ASSERT_TRUE(sealed.ok()) << what << ": " << sealed.error().text();
          EXPECT_EQ(sizeField(*sealed), sealed->size()) << what;
          if (mode == SecurityMode::kSignAndEncrypt) {
            // When encrypting, everything after the 16 header bytes is whole AES blocks.
            EXPECT_EQ((sealed->size() - 16) % 16, 0u) << what;
            if (n >= 16) {
              // The searched 24 bytes are the sequence header and 16 body bytes, so this only runs
              // for bodies of at least 16 bytes.
              EXPECT_EQ(sealed->find(plain.substr(16, 24)), std::string::npos) << what;
            }
          } else {
            // In Sign mode the chunk grows by exactly the 32-byte HMAC-SHA256 signature and gets
            // no padding.
            EXPECT_EQ(sealed->size(), plain.size() + 32) << what;
          }
          Result<std::string> opened = receiver->OpenSymmetric(*sealed, 16, 3);
          ASSERT_TRUE(opened.ok()) << what << ": " << opened.error().text();
          EXPECT_EQ(*opened, withSizeField(plain)) << what;
        }
      }
    }
  }
}

// The client signs with the first part of P_SHA256(serverNonce, clientNonce)
// and the server with that of P_SHA256(clientNonce, serverNonce).
TEST(OpcuaChannelCrypto, EachSideSignsWithTheKeysDerivedForIt) {
  for (std::string_view policy : kSecuredPolicies) {
    const crypto::Policy& p = *crypto::FindPolicy(policy);
    Channel ch = makeChannel(policy, SecurityMode::kSign, keys().client, keys().server);
    ASSERT_TRUE(ch.client && ch.server);
    std::string clientNonce = ch.client->NewNonce();
    std::string serverNonce = ch.server->NewNonce();
    ASSERT_TRUE(ch.client->SetToken(9, clientNonce, serverNonce).ok());
    ASSERT_TRUE(ch.server->SetToken(9, clientNonce, serverNonce).ok());
    // The derived key material is the signing key, then the encrypting key, then a 16-byte IV.
    size_t keyBytes = p.signingKeyLength + p.encryptingKeyLength + 16;
    struct Case {
      ChannelCrypto* sender;
      std::string secret, seed;
    };
    for (const Case& c : {Case{ch.client.get(), serverNonce, clientNonce},
                          Case{ch.server.get(), clientNonce, serverNonce}}) {
      Result<std::string> sealed = c.sender->SealSymmetric(plainChunk("MSG", tokenHeader(9), 20), 16, 9);
      ASSERT_TRUE(sealed.ok());
      Result<std::string> derived = crypto::PSha256(c.secret, c.seed, keyBytes);
      ASSERT_TRUE(derived.ok());
      // The MAC covers every byte before the trailing 32, keyed with the first signingKeyLength
      // bytes of the derived material.
      Result<std::string> mac = crypto::HmacSha256(derived->substr(0, p.signingKeyLength),
                                                   sealed->substr(0, sealed->size() - 32));
      ASSERT_TRUE(mac.ok());
      EXPECT_EQ(sealed->substr(sealed->size() - 32), *mac) << policy;
    }
  }
}

TEST(OpcuaChannelCrypto, AnyChangedByteFailsTheSecurityChecks) {
  for (std::string_view policy : kSecuredPolicies) {
    for (SecurityMode mode : kSecuredModes) {
      Channel ch = makeChannel(policy, mode, keys().client, keys().server);
      ASSERT_TRUE(ch.client && ch.server);
      setTokens(ch, 4);
      std::string what = std::string(policy) + " " + modeName(mode);

      std::string header = ch.server->AsymmetricHeader();
      size_t hb = 12 + header.size();
      Result<std::string> asym = ch.server->SealAsymmetric(plainChunk("OPN", header, 50), hb);
      ASSERT_TRUE(asym.ok());
      // RSA is slow: every header byte, then a stride through the rest.
      for (size_t i = 0; i < asym->size(); i += i < hb ? 1 : 13) {
        std::string bad = *asym;
        bad[i] = static_cast<char>(bad[i] ^ 0x40);
        expectChecksFailed(ch.client->OpenAsymmetric(bad, hb), what + " OPN byte " + std::to_string(i));
      }
      // Dropping the last byte while rewriting the size field means only the length is wrong, not
      // the size field.
      expectChecksFailed(ch.client->OpenAsymmetric(withSizeField(asym->substr(0, asym->size() - 1)), hb),
                         what + " OPN cut short");

      Result<std::string> sym = ch.server->SealSymmetric(plainChunk("MSG", tokenHeader(4), 50), 16, 4);
      ASSERT_TRUE(sym.ok());
      for (size_t i = 0; i < sym->size(); ++i) {
        std::string bad = *sym;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        expectChecksFailed(ch.client->OpenSymmetric(bad, 16, 4), what + " MSG byte " + std::to_string(i));
      }
      // Cutting 16 bytes removes exactly one AES block, so the shortened chunk is still
      // block-aligned when encrypted.
      expectChecksFailed(ch.client->OpenSymmetric(withSizeField(sym->substr(0, sym->size() - 16)), 16, 4),
                         what + " MSG cut short");
    }
  }
}

TEST(OpcuaChannelCrypto, AnAnswerFromAnotherServerIsRefused) {
  Channel ours = makeChannel(kPolicyBasic256Sha256, SecurityMode::kSignAndEncrypt, keys().client, keys().server);
  // The impostor uses the same client key but a different server pair. Its answer is sealed for
  // the client yet made with a key other than the one ours.client expects.
  Channel impostor =
      makeChannel(kPolicyBasic256Sha256, SecurityMode::kSignAndEncrypt, keys().client, keys().otherServer);
  ASSERT_TRUE(ours.client && impostor.server);
  std::string header = impostor.server->AsymmetricHeader();
  Result<std::string> sealed = impostor.server->SealAsymmetric(plainChunk("OPN", header, 30), 12 + header.size());
  ASSERT_TRUE(sealed.ok());
  expectChecksFailed(ours.client->OpenAsymmetric(*sealed, 12 + header.size()), "another server's answer");
}

// Shows that receiving accepts the newest token and the one before it, while sending uses only the
// newest.
TEST(OpcuaChannelCrypto, PreviousTokenOpensUntilTheNextOneIsSet) {
  Channel ch = makeChannel(kPolicyAes128Sha256RsaOaep, SecurityMode::kSignAndEncrypt, keys().client, keys().server);
  ASSERT_TRUE(ch.client && ch.server);
  setTokens(ch, 1);
  Result<std::string> fromFirst = ch.server->SealSymmetric(plainChunk("MSG", tokenHeader(1), 20), 16, 1);
  ASSERT_TRUE(fromFirst.ok());
  // Token 2 has not been set yet, so opening under id 2 fails.
  expectChecksFailed(ch.client->OpenSymmetric(*fromFirst, 16, 2), "token never set");

  setTokens(ch, 2);
  EXPECT_TRUE(ch.client->OpenSymmetric(*fromFirst, 16, 1).ok()) << "previous token after one renewal";
  EXPECT_FALSE(ch.server->SealSymmetric(plainChunk("MSG", tokenHeader(1), 20), 16, 1).ok())
      << "sending uses the newest token only";
  Result<std::string> fromSecond = ch.server->SealSymmetric(plainChunk("MSG", tokenHeader(2), 20), 16, 2);
  ASSERT_TRUE(fromSecond.ok());
  EXPECT_TRUE(ch.client->OpenSymmetric(*fromSecond, 16, 2).ok());
  // The first token's chunk under the second token's id: the ids differ.
  expectChecksFailed(ch.client->OpenSymmetric(*fromFirst, 16, 2), "chunk names another token");

  setTokens(ch, 3);
  // After the third token, token 1 is two renewals back and is refused, while token 2, now the
  // previous one, still opens.
  expectChecksFailed(ch.client->OpenSymmetric(*fromFirst, 16, 1), "token before the previous one");
  EXPECT_TRUE(ch.client->OpenSymmetric(*fromSecond, 16, 2).ok());
}

TEST(OpcuaChannelCrypto, NoncesOfTheWrongLengthAreRefused) {
  Channel ch = makeChannel(kPolicyBasic256Sha256, SecurityMode::kSign, keys().client, keys().server);
  ASSERT_TRUE(ch.client);
  std::string good(32, 'a');
  // Server nonces of 0, 31 and 33 bytes are all refused. A true Error means SetToken failed.
  for (size_t n : {size_t{0}, size_t{31}, size_t{33}}) {
    Error e = ch.client->SetToken(1, good, std::string(n, 'b'));
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(statusOf(e), kBadSecurityChecksFailed);
  }
}

TEST(OpcuaChannelCrypto, SessionSignaturesVerifyAndFailForAnotherNonce) {
  struct Case {
    std::string_view policy;
    std::string_view algorithm;
  };
  const Case cases[] = {
      {kPolicyBasic256Sha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {kPolicyAes128Sha256RsaOaep, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {kPolicyAes256Sha256RsaPss, "http://opcfoundation.org/UA/security/rsa-pss-sha2-256"},
  };
  for (const Case& c : cases) {
    Channel ch = makeChannel(c.policy, SecurityMode::kSign, keys().client, keys().server);
    ASSERT_TRUE(ch.client && ch.server);
    std::string clientNonce = ch.client->NewNonce();
    // CreateSession: the server signs our certificate and nonce.
    Result<Signature> serverSig = ch.server->SignForServer(keys().client.certificate, clientNonce);
    ASSERT_TRUE(serverSig.ok());
    EXPECT_EQ(serverSig->algorithm, c.algorithm);
    // An RSA signature is as long as the modulus, 256 bytes for these 2048-bit keys.
    EXPECT_EQ(serverSig->bytes.size(), 256u);
    EXPECT_TRUE(ch.client->VerifyServerSignature(keys().client.certificate, clientNonce, *serverSig).ok())
        << c.policy;
    std::string otherNonce = clientNonce;
    otherNonce[5] = static_cast<char>(otherNonce[5] ^ 1);
    Error wrong = ch.client->VerifyServerSignature(keys().client.certificate, otherNonce, *serverSig);
    EXPECT_EQ(statusOf(wrong), kBadSecurityChecksFailed) << c.policy;
    Signature renamed = *serverSig;
    renamed.algorithm = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
    // The same bytes labelled with another algorithm URI must be refused, with any error status.
    EXPECT_TRUE(ch.client->VerifyServerSignature(keys().client.certificate, clientNonce, renamed)) << c.policy;

    // ActivateSession: we sign the server's certificate and nonce.
    std::string serverNonce = ch.server->NewNonce();
    // The client signs with the same SignForServer call, and the server checks it with
    // VerifyServerSignature over its own certificate and nonce.
    Result<Signature> ourSig = ch.client->SignForServer(keys().server.certificate, serverNonce);
    ASSERT_TRUE(ourSig.ok());
    EXPECT_TRUE(ch.server->VerifyServerSignature(keys().server.certificate, serverNonce, *ourSig).ok());
    EXPECT_TRUE(ch.server->VerifyServerSignature(keys().server.certificate, clientNonce, *ourSig));
  }
}

TEST(OpcuaEncryptPassword, TheServerKeyRecoversLengthPasswordAndNonce) {
  struct Case {
    std::string_view policy;
    std::string_view algorithm;
    crypto::AsymmetricEncrypt alg;
  };
  const Case cases[] = {
      {kPolicyBasic256Sha256, "http://www.w3.org/2001/04/xmlenc#rsa-oaep", crypto::AsymmetricEncrypt::kOaepSha1},
      {kPolicyAes128Sha256RsaOaep, "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
       crypto::AsymmetricEncrypt::kOaepSha1},
      {kPolicyAes256Sha256RsaPss, "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256",
       crypto::AsymmetricEncrypt::kOaepSha256},
  };
  Result<crypto::PKey> serverKey = crypto::PrivateKeyFromPem(keys().server.privateKeyPem);
  ASSERT_TRUE(serverKey.ok());
  std::string nonce(32, '\x5a');
  for (const Case& c : cases) {
    // A long password takes more than one RSA block.
    for (const std::string& password : {std::string("s3cret"), std::string(300, 'p')}) {
      Result<EncryptedSecret> sealed = EncryptPassword(c.policy, keys().server.certificate, password, nonce);
      ASSERT_TRUE(sealed.ok()) << sealed.error().text();
      EXPECT_EQ(sealed->algorithm, c.algorithm);
      EXPECT_EQ(sealed->bytes.find(password), std::string::npos);
      Result<std::string> plain = crypto::RsaDecrypt(serverKey->get(), c.alg, sealed->bytes);
      ASSERT_TRUE(plain.ok()) << c.policy << ": " << plain.error().text();
      // The decrypted plaintext is a 4-byte little-endian length of password plus nonce, then the
      // password, then the nonce. For "s3cret" that is 6 + 32 = 38, giving 26 00 00 00. Only two
      // length bytes come from n, so this expectation assumes n is below 65536.
      uint32_t n = password.size() + nonce.size();
      std::string want{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), '\0', '\0'};
      EXPECT_EQ(*plain, want + password + nonce) << c.policy;
    }
  }
  // With no security policy, the password comes back unchanged and the algorithm is empty.
  Result<EncryptedSecret> clear = EncryptPassword(kPolicyNone, keys().server.certificate, "pw", nonce);
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(clear->algorithm, "");
  EXPECT_EQ(clear->bytes, "pw");
  EXPECT_FALSE(EncryptPassword(kPolicyBasic256Sha256, "not a certificate", "pw", nonce).ok());
}

TEST(OpcuaChannelCrypto, MakeRefusesWhatCannotWork) {
  // Pairs the client's certificate with the server's private key, so the key does not belong to
  // the certificate.
  Credentials mismatched{keys().client.certificate, keys().server.privateKeyPem};
  struct Case {
    std::string name;
    std::string_view policy;
    SecurityMode mode;
    Credentials ours;
    std::string serverCert;
  };
  const Case cases[] = {
      {"None with Sign", kPolicyNone, SecurityMode::kSign, keys().client, keys().server.certificate},
      {"secured with None", kPolicyBasic256Sha256, SecurityMode::kNone, keys().client, keys().server.certificate},
      {"unknown policy", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", SecurityMode::kSign,
       keys().client, keys().server.certificate},
      {"key not of the certificate", kPolicyBasic256Sha256, SecurityMode::kSign, mismatched,
       keys().server.certificate},
      {"our key too small", kPolicyBasic256Sha256, SecurityMode::kSign, tooSmallKeys(), keys().server.certificate},
      {"server key too small", kPolicyAes256Sha256RsaPss, SecurityMode::kSign, keys().client,
       tooSmallKeys().certificate},
      {"server certificate unreadable", kPolicyBasic256Sha256, SecurityMode::kSign, keys().client, "junk"},
      {"our key unreadable", kPolicyBasic256Sha256, SecurityMode::kSign,
       Credentials{keys().client.certificate, "junk"}, keys().server.certificate},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ChannelCrypto::Make(c.policy, c.mode, c.ours, c.serverCert).ok()) << c.name;
  }
  // Every secured policy is known, and Make succeeds in both modes and reports back the policy and
  // mode it was given.
  for (std::string_view policy : kSecuredPolicies) {
    EXPECT_TRUE(KnownPolicy(policy));
    for (SecurityMode mode : kSecuredModes) {
      auto ok = ChannelCrypto::Make(policy, mode, keys().client, keys().server.certificate);
      ASSERT_TRUE(ok.ok()) << ok.error().text();
      EXPECT_EQ((*ok)->policyUri(), policy);
      EXPECT_EQ((*ok)->mode(), mode);
    }
  }
}

}  // namespace
}  // namespace tallywick::opcua
