// Any bytes in "sources.json" must load or fail with a message, never crash;
// whatever loads must pass through the checks and the lookups safely and be
// written back to bytes that read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sources/model.h"
#include "sources/sources_json.h"

using namespace tallywick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = decodeSources(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) {
    if (s.error().text().empty()) std::abort();
    return 0;
  }
  for (const Connection& c : s->Connections) {
    (void)c.validate();
    (void)c.address();
    for (const Point& p : s->points(c.ID)) {
      (void)p.String();
      (void)p.key();
      (void)p.validate(c.Type);
    }
    (void)s->usedBy(c.ID);
  }
  for (const auto& [id, m] : s->Mappings) {
    Error e = m.validate(*s);
    if (e && e.text().empty()) std::abort();
    (void)s->points(m.Connection);
  }
  auto text = encodeSources(*s);
  if (!text.ok()) std::abort();
  auto again = decodeSources(*text);
  if (!again.ok() || !(*again == *s)) std::abort();
  auto text2 = encodeSources(*again);
  if (!text2.ok() || *text2 != *text) std::abort();
  return 0;
}
