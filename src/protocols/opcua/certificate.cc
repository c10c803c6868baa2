/*
 * Makes, stores, loads and inspects the client's RSA key and self-signed X.509 certificate through
 * OpenSSL. MakeSelfSignedCredentials reads the certificate file and the protected key file of a
 * folder. When both exist, loadCredentials checks the certificate's first URI alternative name
 * against the wanted application URI and the key against the certificate. Otherwise
 * MakeSelfSignedCertificate builds a new pair, and the PKCS #1 form of its key is sealed and
 * written with the certificate. Keys leave this code as PKCS #8 PEM in Credentials but are stored
 * as PKCS #1; ReadCertificate, ReadPkcs1KeyPem, Pkcs1KeyPem and KeyFitsCertificate inspect or
 * convert material handed in from outside.
 */
#include "protocols/opcua/certificate.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/protect.h"
#include "protocols/opcua/crypto/rsa.h"

namespace tallywick::opcua {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Hashes the bytes with the given digest and returns them as HexPairs; an OpenSSL failure yields
// an empty string instead of an error.
std::string digestText(std::string_view data, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d, &len, md, nullptr) != 1) return {};
  return HexPairs(std::string_view(reinterpret_cast<const char*>(d), len));
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed; a BIO with nothing in it gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The key as PKCS #8 PEM (what Credentials carries) or PKCS #1 PEM (what
// is stored).
Result<std::string> keyPem(EVP_PKEY* key, bool pkcs1) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // The traditional writer gives an "RSA PRIVATE KEY" block, the other a PKCS #8 "PRIVATE KEY"
  // block; no cipher and no passphrase are given, so both are unencrypted PEM.
  int ok = pkcs1 ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!bio || ok != 1) return Error::New("the private key can't be written");
  return bioText(bio.get());
}

// Appends one IA5 string name of `type` to `names`. Ownership moves step by step: the string is
// freed here until GENERAL_NAME_set0_value hands it to the name, and the name is freed here until
// the stack takes it, so no failure leaks either one or frees it twice.
Error addName(GENERAL_NAMES* names, int type, std::string_view value) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return Error::New("out of memory");
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_IA5STRING_free(s);
    return Error::New("out of memory");
  }
  GENERAL_NAME_set0_value(name, type, s);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return Error::New("out of memory");
  }
  return {};
}

// The subject alternative names are built as values, not as configuration
// text, so a URI with commas or colons stays one name.
Error addAltNames(X509* cert, std::string_view uri, std::string_view host) {
  // The stack and every name pushed into it are freed when this scope ends; X509_add1_ext_i2d
  // encodes the names into the certificate's own extension and leaves the stack with us.
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
      sk_GENERAL_NAME_new_null(), [](GENERAL_NAMES* n) { sk_GENERAL_NAME_pop_free(n, GENERAL_NAME_free); });
  if (!names) return Error::New("out of memory");
  // The DNS name comes first and the URI second; firstUri searches for the first entry of URI
  // type, so this order doesn't hide the URI from it.
  if (Error e = addName(names.get(), GEN_DNS, host)) return e;
  if (Error e = addName(names.get(), GEN_URI, uri)) return e;
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) != 1) {
    return Error::New("the subject alternative names can't be set");
  }
  return {};
}

Error addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // Builds the extension from OpenSSL's configuration text for `nid`; `ctx` supplies subject and
  // issuer, which the key identifier extensions need.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return Error::New(std::string("the certificate extension ") + OBJ_nid2sn(nid) + " can't be made");
  // Appended at the end (-1); X509_add_ext keeps its own copy, so the extension is freed here
  // whether or not adding worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : Error::New("the certificate extension can't be added");
}

// Calendar years after now, as certificate time.
Error setNotAfterYears(X509* cert, int years) {
  time_t now = time(nullptr);
  struct tm t {};
  if (!OPENSSL_gmtime(&now, &t)) return Error::New("the clock can't be read");
  // Adding to tm_year names the same date and time `years` later, in UTC from OPENSSL_gmtime.
  t.tm_year += years;
  // A start on 29 February plus ten years would name a day most years don't have, so the end moves
  // back to 28 February.
  if (t.tm_mon == 1 && t.tm_mday == 29) t.tm_mday = 28;  // no 29 February in most years
  char text[32];
  // The text has the form YYYYMMDDHHMMSSZ with a four-digit year; ASN1_TIME_set_string_X509 stores
  // it as UTCTime or GeneralizedTime, whichever the year allows.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), text) != 1) {
    return Error::New("the certificate's end of validity can't be set");
  }
  return {};
}

// A certificate without the extension gives a null stack, which the loop condition treats as no
// names; DNS and all other entries are skipped until the first URI.
Result<std::string> firstUri(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      [](GENERAL_NAMES* n) { sk_GENERAL_NAME_pop_free(n, GENERAL_NAME_free); });
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  return Error::New("the certificate has no application URI");
}

// Reads the two files of `dir` into credentials for `applicationUri`.
Result<Credentials> loadCredentials(const std::string& dir, const std::string& certPath,
                                    const std::string& keyPath, std::string_view certDer,
                                    std::string_view sealedKey, std::string_view applicationUri) {
  // Every refusal names both files to delete, since once they are gone MakeSelfSignedCredentials
  // builds a new pair on its next call.
  auto unusable = [&](const std::string& why) {
    return Error::New("the OPC UA certificate in " + dir + " can't be used (" + why + "); delete " +
                      certPath + " and " + keyPath + " to make a new one, then trust it on the server again");
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
  if (!cert) return unusable("the certificate can't be read");
  Result<std::string> uri = firstUri(cert.get());
  if (!uri.ok()) return unusable(uri.error().text());
  // Compared byte for byte, with no normalising of case or trailing slashes.
  if (*uri != applicationUri) {
    return unusable("it was made for the application URI " + *uri + ", not " + std::string(applicationUri));
  }
  // unprotect gives back the stored PKCS #1 PEM; that plaintext is wiped right after parsing,
  // whether or not parsing worked.
  Result<std::string> pem = unprotect(sealedKey);
  if (!pem.ok()) return unusable(pem.error().text());
  Result<crypto::PKey> key = crypto::PrivateKeyFromPem(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key.ok()) return unusable(key.error().text());
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    return unusable("the key does not belong to the certificate");
  }
  // Credentials carry PKCS #8 PEM, so the key is written again in that form; this failure is
  // returned without the delete advice, since the files themselves passed every check.
  Result<std::string> pkcs8 = keyPem(key->get(), false);
  if (!pkcs8.ok()) return pkcs8.error();
  return Credentials{std::string(certDer), std::move(*pkcs8)};
}

}  // namespace

// Each byte becomes two upper-case hex digits, high nibble first, with ':' before every pair but
// the first; empty input gives an empty string.
std::string HexPairs(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (i) out.push_back(':');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string ThumbprintSha1(std::string_view der) { return digestText(der, EVP_sha1()); }
std::string FingerprintSha256(std::string_view der) { return digestText(der, EVP_sha256()); }

Result<Credentials> MakeSelfSignedCertificate(std::string_view applicationUri, std::string_view hostName,
                                              int rsaBits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(rsaBits)),
                                                          EVP_PKEY_free);
  if (!key) return Error::New("an RSA key can't be made");
  X509Ptr cert(X509_new(), X509_free);
  if (!cert) return Error::New("out of memory");
  X509* c = cert.get();

  // 128 random bits with no top bit forced, so the serial may come out shorter than 16 bytes;
  // BN_to_ASN1_INTEGER writes straight into the certificate's own serial field.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c))) {
    return Error::New("the certificate's serial number can't be made");
  }
  std::string cn = "Corvanta Agent (" + std::string(hostName) + ")";
  X509_NAME* name = X509_get_subject_name(c);
  // Version value 2 means X.509 v3, which the extensions below need; the subject name is then
  // copied as the issuer, which makes the certificate self-issued.
  if (X509_set_version(c, 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvanta"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(c, name) != 1 || X509_set_pubkey(c, key.get()) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(c), -60 * 60)) {  // an hour back covers a clock a little behind
    return Error::New("the certificate can't be filled in");
  }
  if (Error e = setNotAfterYears(c, 10)) return e;

  X509V3_CTX ctx;
  // The context names this certificate as both subject and issuer, so "hash" and "keyid:always"
  // both derive from its own public key; that key must already be set, which is why these steps
  // follow X509_set_pubkey.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  if (Error e = addExtension(c, &ctx, NID_basic_constraints, "critical,CA:FALSE")) return e;
  if (Error e = addExtension(c, &ctx, NID_key_usage,
                             "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
                             "keyCertSign")) {
    return e;
  }
  if (Error e = addExtension(c, &ctx, NID_ext_key_usage, "clientAuth,serverAuth")) return e;
  if (Error e = addExtension(c, &ctx, NID_subject_key_identifier, "hash")) return e;
  if (Error e = addExtension(c, &ctx, NID_authority_key_identifier, "keyid:always")) return e;
  if (Error e = addAltNames(c, applicationUri, hostName)) return e;
  // Signing comes after every field and extension, since any later change would leave the
  // signature not matching.
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) return Error::New("the certificate can't be signed");

  // The first call asks only for the length; the second writes into the sized string through
  // `out`, which i2d_X509 advances past the written bytes.
  int len = i2d_X509(c, nullptr);
  if (len <= 0) return Error::New("the certificate can't be encoded");
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(c, &out);
  // The key leaves in PKCS #8 form, as loadCredentials also hands it out.
  Result<std::string> pem = keyPem(key.get(), false);
  if (!pem.ok()) return pem.error();
  return Credentials{std::move(der), std::move(*pem)};
}

Result<Credentials> MakeSelfSignedCredentials(const std::string& dir, std::string_view applicationUri) {
  std::string certPath = platform::JoinPath(dir, std::string(kCertificateFile));
  std::string keyPath = platform::JoinPath(dir, std::string(kKeyFile));
  Result<std::string> certDer = ReadFile(certPath);
  Result<std::string> sealedKey = ReadFile(keyPath);
  // An error other than the file not existing stops here, so a file that is present but unreadable
  // is never overwritten by a new pair.
  if (!certDer.ok() && !certDer.error().Is(ErrNotExist())) return certDer.error();
  if (!sealedKey.ok() && !sealedKey.error().Is(ErrNotExist())) return sealedKey.error();
  // Only when both files exist is the pair loaded; a single missing file makes a new pair that
  // replaces the other file too.
  if (certDer.ok() && sealedKey.ok()) {
    return loadCredentials(dir, certPath, keyPath, *certDer, *sealedKey, applicationUri);
  }

  Result<std::string> host = platform::HostName();
  // The host name goes into the subject's common name and the DNS alternative name; a failed or
  // empty lookup uses "agent".
  std::string hostName = host.ok() && !host->empty() ? *host : "agent";
  Result<Credentials> made = MakeSelfSignedCertificate(applicationUri, hostName, 2048);
  if (!made.ok()) return made.error();
  // The fresh key comes back as PKCS #8 PEM, so it is parsed again to be stored in PKCS #1 form;
  // that plaintext is wiped once sealing has run.
  Result<crypto::PKey> key = crypto::PrivateKeyFromPem(made->privateKeyPem);
  if (!key.ok()) return key.error();
  Result<std::string> pkcs1 = keyPem(key->get(), true);
  if (!pkcs1.ok()) return pkcs1.error();
  Result<std::string> sealed = protect(*pkcs1);
  OPENSSL_cleanse(pkcs1->data(), pkcs1->size());
  if (!sealed.ok()) {
    return Error::Wrap("could not protect the OPC UA key: " + sealed.error().text(), sealed.error());
  }
  if (Error e = platform::MakeDirs(dir)) return e;
  // The key is written before the certificate: if the second write fails, the certificate file is
  // the one missing, so the next call makes a new pair instead of loading a certificate whose key
  // was never stored.
  if (Error e = WriteFileAtomic(keyPath, *sealed)) return e;
  if (Error e = WriteFileAtomic(certPath, made->certificate)) return e;
  return made;
}

namespace {

// The subject's first common name as UTF-8; a missing name, a missing common name or a failed
// conversion all give an empty string. ASN1_STRING_to_UTF8 allocates the buffer, so it is freed
// with OPENSSL_free after copying.
std::string commonNameOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// ASN1_TIME_to_tm yields UTC calendar fields; building sys_days from them counts days since the
// epoch, so no local time zone enters the result.
Result<SystemTime> timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Error::New("the certificate's validity can't be read");
  using namespace std::chrono;
  sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return SystemTime(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace

Result<CertificateFacts> ReadCertificate(std::string_view der) {
  // Only the first certificate of a possible chain is decoded, and its DER is what the facts keep.
  Result<std::string> leaf = crypto::LeafCertificate(der);
  if (!leaf.ok()) return leaf.error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(leaf->size())), X509_free);
  if (!cert) return Error::New("the certificate can't be read");
  Result<SystemTime> until = timeOf(X509_get0_notAfter(cert.get()));
  if (!until.ok()) return until.error();
  Result<std::string> uri = firstUri(cert.get());
  // A missing application URI is not an error here and leaves the field empty, whereas an
  // unreadable end of validity fails the whole read.
  return CertificateFacts{std::move(*leaf), commonNameOf(cert.get()), uri.ok() ? *uri : std::string(), *until};
}

// Only the first PEM block is read; PEM_read_bio allocates its type, header and decoded bytes,
// which are freed on every path below, the key bytes wiped first.
Result<std::string> ReadPkcs1KeyPem(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!in) return Error::New("out of memory");
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &type, &header, &data, &len) != 1) return Error::New("no key");
  const unsigned char* p = data;
  // The decoder also takes a PKCS #8 wrapping, which only the block's type
  // tells apart from the bare PKCS #1 structure.
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len), EVP_PKEY_free);
  // The block counts as PKCS #1 only when a key was decoded, every byte of the block was consumed
  // and its type is "RSA PRIVATE KEY".
  bool whole = key && p == data + len && std::string_view(type) == "RSA PRIVATE KEY";
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!whole) return Error::New("the key is not a PKCS #1 RSA private key");
  return keyPem(key.get(), true);
}

Result<std::string> Pkcs1KeyPem(std::string_view anyKeyPem) {
  Result<crypto::PKey> key = crypto::PrivateKeyFromPem(anyKeyPem);
  if (!key.ok()) return key.error();
  return keyPem(key->get(), true);
}

// A key or certificate that can't be parsed gives false rather than an error, as does a key that
// doesn't match.
bool KeyFitsCertificate(std::string_view keyPem, std::string_view der) {
  Result<crypto::PKey> key = crypto::PrivateKeyFromPem(keyPem);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return key.ok() && cert && X509_check_private_key(cert.get(), key->get()) == 1;
}

}  // namespace tallywick::opcua
