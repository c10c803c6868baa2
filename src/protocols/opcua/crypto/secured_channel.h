// ChannelCrypto for the secured policies. Both ends of a channel can be
// made: the server side serves tests that open what the client seals.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "protocols/opcua/channel_crypto.h"
#include "protocols/opcua/crypto/policy.h"

namespace tallywick::opcua::crypto {

enum class Side { kClient, kServer };

// `peerCertificateDer` is the other end's certificate (or chain, leaf first).
Result<std::unique_ptr<ChannelCrypto>> MakeSecuredChannel(const Policy& policy, SecurityMode mode,
                                                          const Credentials& ours,
                                                          std::string_view peerCertificateDer,
                                                          Side side);

}  // namespace tallywick::opcua::crypto
