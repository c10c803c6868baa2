// A server's certificate as the user sees it when asked to trust it.
#pragma once

#include <string>

#include "core/timefmt.h"

namespace tallywick {

struct ServerCert {
  std::string Name;        // the server's application name, else the certificate's common name
  std::string SHA256;      // fingerprint of the DER bytes; what is stored once trusted
  std::string Thumbprint;  // SHA-1 fingerprint, as servers show it in their settings
  SystemTime ValidUntil{};
  bool Changed = false;    // another certificate had been trusted for this connection
};

}  // namespace tallywick
