// parseConfig must never crash, and whatever it accepts must be in range.
#include <cstdlib>
#include <string_view>

#include "process/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = tallywick::parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c.ok()) {
    if (c->Port < 1 || c->Port > 65535 || c->Log.KeepDays < 1 || c->Log.KeepDays > 365) std::abort();
    if (c->Server.empty() || c->Server.back() == '/') std::abort();
  } else if (c.error().text().empty()) {
    std::abort();
  }
  return 0;
}
