// The client's application instance certificate: an RSA key and a
// self-signed certificate naming the application URI, made once per folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/channel_crypto.h"

namespace tallywick::opcua {

// The certificate file and the protected key file in a credentials folder.
inline constexpr std::string_view kCertificateFile = "opcua-cert.der";
inline constexpr std::string_view kKeyFile = "opcua-key.sealed";

// Loads the certificate and key kept in `dir`, or makes them when either is
// missing: RSA-2048, SubjectAltName URI `applicationUri` and DNS the host
// name, valid from a day ago for five years. The key is stored protected for
// this account; both files are owner-only. A certificate made for another
// application URI is refused, with what to delete.
Result<Credentials> MakeSelfSignedCredentials(const std::string& dir, std::string_view applicationUri);

// A new self-signed certificate and key as above, kept nowhere.
Result<Credentials> MakeSelfSignedCertificate(std::string_view applicationUri,
                                              std::string_view hostName, int rsaBits);

// Digests of a certificate's DER bytes as upper-case hexadecimal pairs joined
// by ":" (3F:A0:07...).
std::string ThumbprintSha1(std::string_view der);
std::string FingerprintSha256(std::string_view der);

}  // namespace tallywick::opcua
