// The counters-file reader must never crash on any content, and whatever it
// accepts must be written and read back unchanged, or a restart could change
// a meter's total.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "meters/counters_file.h"

namespace {

bool Finite(const tallywick::MeterCounter& c) {
  return std::isfinite(c.Raw) && std::isfinite(c.Counted) && std::isfinite(c.Rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto counters = tallywick::parseCounters(content);
  if (!counters.ok()) return 0;
  for (const auto& [id, c] : *counters) {
    if (!Finite(c)) std::abort();  // JSON has no NaN or infinity
  }
  auto text = tallywick::encodeCounters(*counters);
  if (!text.ok()) std::abort();
  auto back = tallywick::parseCounters(*text);
  if (!back.ok() || *back != *counters) std::abort();
  return 0;
}
