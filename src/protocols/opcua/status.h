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

// The status code along the error's chain, or 0 (Good) when none is there.
inline uint32_t statusOf(const Error& e) {
  const StatusDetail* d = e.As<StatusDetail>();
  return d ? d->code : 0;
}

}  // namespace tallywick::opcua
