#pragma once

namespace tallywick {

// The agent's version: shown in the usage text and the log, sent in the
// User-Agent header and when pairing.
inline constexpr char kVersion[] = "0.6.0";
inline constexpr char kProductName[] = "Corvanta";

}  // namespace tallywick
