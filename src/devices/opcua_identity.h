// The agent's OPC UA application identity: one certificate and key per data
// folder, made on first use, which the user trusts once on each server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/messages.h"
#include "sources/server_cert.h"

namespace tallywick {

inline constexpr std::string_view kIdentityCertFile = "opcua-cert.der";
inline constexpr std::string_view kIdentityKeyFile = "opcua-key.sealed";

struct Identity {
  std::string Cert;        // DER
  std::string KeyPem;      // the private key as the OPC UA client takes it
  std::string Name;        // the certificate's subject common name
  std::string URI;         // its application URI
  std::string Thumbprint;  // SHA-1 fingerprint of Cert
};

// The identity of one data folder, loaded (or made) on the first call that
// succeeds and shared by every reader; a failure is tried again next call.
class IdentityOnce {
 public:
  explicit IdentityOnce(std::string dir) : dir_(std::move(dir)) {}
  Result<std::shared_ptr<const Identity>> get();

 private:
  const std::string dir_;
  std::mutex mu;  // guards id_ and lastLogged_, and makes loading happen once
  std::shared_ptr<const Identity> id_;
  std::string lastLogged_;  // the failure logged last, so one kept failing is logged once
};

struct MadeCert {
  std::string der;
  std::string keyPem;  // PKCS #1 RSA private key
};

Result<Identity> loadIdentity(const std::string& dir);
Result<Identity> parseIdentity(std::string_view certDer, std::string_view sealedKey);
Result<MadeCert> makeCert(const std::string& host);
// Upper-case hexadecimal pairs joined by ":" (3F:A0:07).
std::string fingerprint(std::string_view bytes);
Result<ServerCert> serverCertOf(const opcua::EndpointDescription& endpoint);

}  // namespace tallywick
