#pragma once

#include <string>

namespace tallywick {

// 2n lowercase hexadecimal digits from n bytes of the system's cryptographic
// random source, high nibble first. A failing random source stops the
// process: the page has no safe token or nonce without it.
std::string randomHex(size_t n);

}  // namespace tallywick
