/*
 * Draws n bytes from OpenSSL's RAND_bytes and writes each byte as two lowercase hex digits, high
 * nibble first. If the draw fails, it logs and aborts, so it never returns weak output.
 */
#include "core/random_hex.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "core/log.h"

namespace tallywick {

std::string randomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  // With n of zero, the draw is skipped and the result is an empty string.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    Logf("the system's random source failed; stopping");
    std::abort();
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace tallywick
