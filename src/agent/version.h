// The order of agent versions (Semantic Versioning precedence without build
// metadata), behind the update notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release pieces; empty for a release
};

inline constexpr size_t kMaxVersionLength = 40;

// A valid version is "N.N.N" or "N.N.N-PRE" (PRE of letters, digits, dots
// and hyphens), at most 40 bytes.
std::optional<Version> parseVersion(std::string_view text);

// Negative, zero or positive for a before, equal to or after b; nothing
// when either is not a valid version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace tallywick
