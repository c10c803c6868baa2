// An OPC UA status code carried by an Error, so that callers can tell a
// refused certificate or password from a lost connection.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace tallywick::opcua {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(uint32_t c) : code(c) {}
  uint32_t code;
};

inline constexpr uint32_t kBadSecurityChecksFailed = 0x80130000;
inline constexpr uint32_t kBadTimeout = 0x800A0000;
inline constexpr uint32_t kBadDecodingError = 0x80070000;
inline constexpr uint32_t kBadCertificateUntrusted = 0x801A0000;
inline constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
inline constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000;
inline constexpr uint32_t kBadIdentityTokenRejected = 0x80210000;
inline constexpr uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t kBadTooManySessions = 0x80560000;
inline constexpr uint32_t kBadTooManyOperations = 0x80100000;

// The status code along the error's chain, or 0 (Good) when none is there.
inline uint32_t statusOf(const Error& e) {
  const StatusDetail* d = e.As<StatusDetail>();
  return d ? d->code : 0;
}

}  // namespace tallywick::opcua
