// Checks of a CreateSession answer before the session is used. The
// endpoints it describes must be the ones GetEndpoints listed: GetEndpoints
// travels without protection, so a changed list (a user token policy turned
// to None, a weaker policy put first) only shows against the session's
// list, which a secured channel protects.
#pragma once

#include <vector>

#include <string_view>

#include "core/error.h"
#include "protocols/opcua/channel_crypto.h"
#include "protocols/opcua/messages.h"

namespace tallywick::opcua {

// No error when both lists hold the same endpoints, in any order; else an
// error naming the first difference. Servers may leave the application URI
// and the certificate out of the session's list, so those are compared only
// where the session's list gives them.
Error CompareEndpoints(const std::vector<EndpointDescription>& listed,
                       const std::vector<EndpointDescription>& inSession);

// Under security the server nonce must have at least 32 bytes: the client's
// session signature covers it, and a short one could be replayed.
Error CheckServerNonce(SecurityMode mode, std::string_view serverNonce);

}  // namespace tallywick::opcua
