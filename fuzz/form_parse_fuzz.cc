// Query and form bodies come from the browser (or anything that can reach
// the port): parsing must never crash, and what it accepts must survive a
// round trip through our own escaping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "setup_page/server/form.h"
#include "setup_page/html/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallywick;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParsedQuery q = ParseQuery(in);
  std::string rebuilt;
  for (const auto& [key, value] : q.values.items()) {
    if (!rebuilt.empty()) rebuilt += '&';
    rebuilt += QueryEscape(key) + "=" + QueryEscape(value);
  }
  ParsedQuery again = ParseQuery(rebuilt);
  if (again.err || again.values.items() != q.values.items()) std::abort();

  auto unescaped = QueryUnescape(in);
  if (unescaped.ok()) {
    auto round = QueryUnescape(QueryEscape(*unescaped));
    if (!round.ok() || *round != *unescaped) std::abort();
  }
  (void)MediaType(in);
  (void)EscapeHTML(in);
  return 0;
}
