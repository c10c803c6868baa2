// parseSaved (the body of loadSaved) must never crash, and what it accepts
// must save and read back the same.
#include <cstdlib>
#include <string_view>

#include "link/saved.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = tallywick::parseSaved(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) {
    if (s.error().text().empty()) std::abort();
    return 0;
  }
  auto body = tallywick::encodeSaved(s->Machines, s->Meters);
  if (!body.ok()) std::abort();
  auto again = tallywick::parseSaved(*body);
  if (!again.ok() || again->Machines.size() != s->Machines.size() ||
      again->Meters.size() != s->Meters.size()) {
    std::abort();
  }
  for (size_t i = 0; i < s->Machines.size(); i++) {
    const auto& a = s->Machines[i];
    const auto& b = again->Machines[i];
    if (a.ProtectedToken != b.ProtectedToken || a.MachineID != b.MachineID || a.PairedAt != b.PairedAt ||
        a.IntervalSeconds != b.IntervalSeconds) {
      std::abort();
    }
  }
  return 0;
}
