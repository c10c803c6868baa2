// Stand-ins for the server-certificate record and the trust error, until
// the identity module provides them.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "core/format.h"
#include "core/local_time.h"
#include "devices/opcua_errors.h"
#include "devices/opcua_identity.h"

namespace tallywick {

// Writes each byte as two upper-case hex digits with a colon between bytes, so the bytes 0x0A and
// 0xFF give "0A:FF"; no bytes give an empty string.
std::string fingerprint(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads the endpoint's DER certificate into the record the trust check uses: a display name,
// SHA-256 and SHA-1 fingerprints of the whole DER, and the end of validity when it can be read.
Result<ServerCert> serverCertOf(const opcua::EndpointDescription& endpoint) {
  const std::string& der = endpoint.serverCertificate;
  if (der.empty()) return Error::New("the server sent no certificate");
  // d2i_X509 moves this pointer past what it parsed, so the hashes below start again from
  // der.data().
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                X509_free);
  if (!x) return Errorf("the server's certificate can't be read: %w", Error::New("not an X.509 certificate"));
  ServerCert c;
  c.Name = endpoint.server.applicationName.text;
  if (c.Name.empty()) {
    // Zeroed first, so a subject without a common name leaves Name empty.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
    c.Name = cn;
  }
  unsigned char sha256[SHA256_DIGEST_LENGTH], sha1[SHA_DIGEST_LENGTH];
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  SHA256(bytes, der.size(), sha256);
  SHA1(bytes, der.size(), sha1);
  c.SHA256 = fingerprint(std::string_view(reinterpret_cast<char*>(sha256), sizeof sha256));
  c.Thumbprint = fingerprint(std::string_view(reinterpret_cast<char*>(sha1), sizeof sha1));
  struct tm until {};
  // ASN1_TIME_to_tm returns 1 on success; otherwise ValidUntil keeps its default. tm_year counts
  // from 1900 and tm_mon from 0, hence the corrections; a day number d at 13:05:00 gives d*86400 +
  // 47100 seconds.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &until) == 1) {
    const int64_t days = DaysFromCivil(until.tm_year + 1900, static_cast<unsigned>(until.tm_mon + 1),
                                       static_cast<unsigned>(until.tm_mday));
    c.ValidUntil = SystemTime(
        std::chrono::seconds(days * 86400 + until.tm_hour * 3600 + until.tm_min * 60 + until.tm_sec));
  }
  return c;
}

Error errTrust(ServerCert cert) {
  // Changed picks the text, and the record travels with the error as its detail so the page can
  // show what to trust.
  std::string text = cert.Changed
                         ? "the server's certificate changed since you trusted it, so the agent stopped. "
                           "Check it on the server, then trust the new one on the connection's page"
                         : "trust the server's certificate on the connection's page first";
  return Error::WithDetail(std::move(text), TrustDetail(std::move(cert)));
}

}  // namespace tallywick
