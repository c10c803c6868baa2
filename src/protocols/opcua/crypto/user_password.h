// A user's password as a UserNameIdentityToken carries it under a secured
// user token policy.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/crypto/policy.h"

namespace tallywick::opcua::crypto {

// The password's length-prefixed form with the server nonce behind it,
// encrypted to the server's certificate with the policy's asymmetric
// algorithm.
Result<std::string> EncryptUserPassword(const Policy& policy, std::string_view serverCertificateDer,
                                        std::string_view password, std::string_view serverNonce);

}  // namespace tallywick::opcua::crypto
