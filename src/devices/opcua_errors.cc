/*
 * Builds the error for an untrusted OPC UA server certificate, with the certificate attached as a
 * TrustDetail.
 */
#include "devices/opcua_errors.h"

namespace tallywick {

Error errTrust(ServerCert cert) {
  // A changed certificate gets its own text, which says the agent stopped.
  std::string text = cert.Changed
                         ? "the server's certificate changed since you trusted it, so the agent stopped. Check it on "
                           "the server, then trust the new one on the connection's page"
                         : "trust the server's certificate on the connection's page first";
  return Error::WithDetail(std::move(text), TrustDetail(std::move(cert)));
}

}  // namespace tallywick
