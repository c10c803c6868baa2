// The two kinds of OPC UA failure the pages tell apart: a text made for the
// user (with whether the server refused this agent's certificate), and a
// session stopped for want of the user's trust in the server's certificate.
#pragma once

#include <string>

#include "core/error.h"
#include "sources/server_cert.h"

namespace tallywick {

struct OpcErrorDetail : ErrorDetail {
  explicit OpcErrorDetail(bool r) : rejected(r) {}
  bool rejected;
};

inline Error opcError(std::string msg, Error cause = {}, bool rejected = false) {
  return Error::WithDetail(std::move(msg), OpcErrorDetail(rejected), std::move(cause));
}

struct TrustDetail : ErrorDetail {
  explicit TrustDetail(ServerCert c) : cert(std::move(c)) {}
  ServerCert cert;
};

Error errTrust(ServerCert cert);

}  // namespace tallywick
