/*
 * Wraps OpenSSL's EVP calls for RSA: loading a private key from PEM and a public key from the
 * first certificate of DER bytes, signing and verifying with SHA-256 under PKCS #1 v1.5 or PSS
 * padding, and OAEP encryption split into blocks. Keys are shared pointers whose deleter is
 * PKeyFree, and every per-call context is held by a unique_ptr, so each early return frees it.
 * RsaEncrypt cuts plain text into PlainBlockSize pieces that each become one KeyBytes block, which
 * is the unit RsaDecrypt expects.
 */
#include "protocols/opcua/crypto/rsa.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tallywick::opcua::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Sets up a signing or verifying digest context for the algorithm.
MdCtx digestContext(EVP_PKEY* key, AsymmetricSign alg, bool sign) {
  MdCtx md(EVP_MD_CTX_new());
  if (!md) return md;
  // The Init call sets pctx to a context owned by md, so it is freed with md and never on its own.
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = sign ? EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key)
                : EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key);
  // Returning nullptr yields an empty MdCtx; md's deleter frees the half-set context. Callers
  // treat an empty result as failure.
  if (ok != 1) return nullptr;
  if (alg == AsymmetricSign::kPssSha256) {
    // The salt is as long as the digest; a verifier takes the length the
    // signature shows.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, sign ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) != 1) {
      return nullptr;
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return nullptr;
  }
  return md;
}

const EVP_MD* oaepDigest(AsymmetricEncrypt alg) {
  return alg == AsymmetricEncrypt::kOaepSha256 ? EVP_sha256() : EVP_sha1();
}

bool setOaep(EVP_PKEY_CTX* ctx, AsymmetricEncrypt alg) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepDigest(alg)) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepDigest(alg)) == 1;
}

}  // namespace

Result<PKey> PrivateKeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return Error::New("private key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return Error::New("the private key can't be read");
  // The key is wrapped before the RSA check so it is freed when that check fails.
  PKey out(key, PKeyFree{});
  if (!isRsa(key)) return Error::New("the private key is not an RSA key");
  return out;
}

Result<std::string> LeafCertificate(std::string_view der) {
  const unsigned char* p = bytes(der);
  // d2i_X509 advances p past the first certificate only, so any chain after it is left unread; p
  // minus the start is the leaf's DER length.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return Error::New("the certificate can't be read");
  // Only the length is needed, so the parsed certificate is freed at once.
  X509_free(cert);
  return std::string(der.substr(0, static_cast<size_t>(p - bytes(der))));
}

Result<PKey> PublicKeyOfCertificate(std::string_view der) {
  const unsigned char* p = bytes(der);
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  if (!cert) return Error::New("the certificate can't be read");
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (!key) return Error::New("the certificate's public key can't be read");
  PKey out(key, PKeyFree{});
  if (!isRsa(key)) return Error::New("the certificate's key is not an RSA key");
  return out;
}

size_t KeyBytes(EVP_PKEY* key) { return static_cast<size_t>(EVP_PKEY_get_size(key)); }

size_t PlainBlockSize(AsymmetricEncrypt alg, size_t keyBytes) {
  // OAEP takes twice the digest length plus 2 bytes: a 256-byte (2048-bit) key holds 256 - 42 =
  // 214 bytes with SHA-1 and 256 - 66 = 190 with SHA-256. Keys no larger than the overhead give 0,
  // which RsaEncrypt refuses.
  size_t overhead = 2 * static_cast<size_t>(EVP_MD_get_size(oaepDigest(alg))) + 2;
  return keyBytes > overhead ? keyBytes - overhead : 0;
}

Result<std::string> RsaSign(EVP_PKEY* key, AsymmetricSign alg, std::string_view data) {
  MdCtx md = digestContext(key, alg, true);
  if (!md) return Error::New("signing could not start");
  size_t len = 0;
  // The first call, with no buffer, reports the largest signature length; the second writes it and
  // sets len to the length written.
  if (EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) != 1) {
    return Error::New("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data),
                     data.size()) != 1) {
    return Error::New("signing failed");
  }
  sig.resize(len);
  return sig;
}

bool RsaVerify(EVP_PKEY* key, AsymmetricSign alg, std::string_view data, std::string_view sig) {
  MdCtx md = digestContext(key, alg, false);
  // A context that failed to set up counts as an invalid signature.
  return md && EVP_DigestVerify(md.get(), bytes(sig), sig.size(), bytes(data), data.size()) == 1;
}

Result<std::string> RsaEncrypt(EVP_PKEY* key, AsymmetricEncrypt alg, std::string_view plain) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setOaep(ctx.get(), alg)) {
    return Error::New("encryption could not start");
  }
  size_t block = PlainBlockSize(alg, KeyBytes(key));
  if (block == 0) return Error::New("the key is too small to encrypt with");
  std::string out;
  // With a 214-byte block, 500 plain bytes go as 214, 214 and 72, giving three 256-byte blocks
  // (768 bytes). Empty plain text encrypts to an empty string.
  for (size_t at = 0; at < plain.size(); at += block) {
    std::string_view part = plain.substr(at, block);
    // len goes in as the room in c and comes back as the bytes written.
    size_t len = KeyBytes(key);
    std::string c(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(c.data()), &len, bytes(part),
                         part.size()) != 1) {
      return Error::New("encryption failed");
    }
    c.resize(len);
    out += c;
  }
  return out;
}

Result<std::string> RsaDecrypt(EVP_PKEY* key, AsymmetricEncrypt alg, std::string_view cipher) {
  size_t block = KeyBytes(key);
  // Cipher text must be whole modulus-sized blocks; an empty input passes and decrypts to an empty
  // string.
  if (block == 0 || cipher.size() % block != 0) return Error::New("the encrypted data is cut short");
  PKeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !setOaep(ctx.get(), alg)) {
    return Error::New("decryption could not start");
  }
  std::string out;
  for (size_t at = 0; at < cipher.size(); at += block) {
    // OAEP plain text is shorter than a block, so a block-sized buffer suffices; p is then cut to
    // the length written.
    size_t len = block;
    std::string p(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(p.data()), &len,
                         bytes(cipher.substr(at, block)), block) != 1) {
      return Error::New("decryption failed");
    }
    p.resize(len);
    out += p;
  }
  return out;
}

}  // namespace tallywick::opcua::crypto
