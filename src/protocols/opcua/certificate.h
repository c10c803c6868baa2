// The client's application instance certificate: an RSA key and a
// self-signed certificate naming the application URI, made once per folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "protocols/opcua/channel_crypto.h"

namespace tallywick::opcua {

// The certificate file and the protected key file in a credentials folder.
inline constexpr std::string_view kCertificateFile = "opcua-cert.der";
inline constexpr std::string_view kKeyFile = "opcua-key.sealed";

// Loads the certificate and key kept in `dir`, or makes them when either is
// missing: RSA-2048, SubjectAltName URI `applicationUri` and DNS the host
// name, valid from an hour ago for ten calendar years. The key is stored protected for
// this account; both files are owner-only. A certificate made for another
// application URI is refused, with what to delete.
Result<Credentials> MakeSelfSignedCredentials(const std::string& dir, std::string_view applicationUri);

// A new self-signed certificate and key as above, kept nowhere: subject
// "Corvanta Agent (HOST)" of organisation "Corvanta", a random 128-bit
// serial, SHA-256 with RSA, extended key usages client then server
// authentication, and the key usages an OPC UA application certificate needs.
Result<Credentials> MakeSelfSignedCertificate(std::string_view applicationUri,
                                              std::string_view hostName, int rsaBits);

// What is shown and checked of a certificate.
struct CertificateFacts {
  std::string der;             // the first certificate of the bytes, which may hold a chain
  std::string commonName;      // the subject's common name; empty when it has none
  std::string applicationUri;  // the first URI subject alternative name; empty when none
  SystemTime notAfter{};       // the end of its validity
};
Result<CertificateFacts> ReadCertificate(std::string_view der);

// The RSA private key of the first PEM block of `pem`, which must hold the
// PKCS #1 encoding, written again as a PKCS #1 PEM block. Fails with "no
// key" when there is no PEM block.
Result<std::string> ReadPkcs1KeyPem(std::string_view pem);
// Any RSA private key PEM as a PKCS #1 PEM block.
Result<std::string> Pkcs1KeyPem(std::string_view keyPem);
// True when the key (PEM) is the private half of the certificate's key.
bool KeyFitsCertificate(std::string_view keyPem, std::string_view der);

// Bytes as upper-case hexadecimal pairs joined by ":" (3F:A0:07).
std::string HexPairs(std::string_view bytes);
// Digests of a certificate's DER bytes as HexPairs.
std::string ThumbprintSha1(std::string_view der);
std::string FingerprintSha256(std::string_view der);

}  // namespace tallywick::opcua
