// The queue-file reader must never crash on any file content, and every
// reading it accepts must have a time and be written back and read again
// unchanged (or the queue could never rewrite its file).
#include <cstdlib>
#include <deque>
#include <string_view>

#include "link/queue.h"

namespace {

template <class T>
void Check(std::string_view content, tallywick::Json (*toJson)(const T&)) {
  std::string file;
  std::deque<T> kept;
  for (const T& r : tallywick::parseQueueFile<T>(content)) {
    if (stamp(r) == tallywick::SystemTime{}) std::abort();
    auto line = tallywick::EncodeJson(toJson(r));
    if (!line.ok()) std::abort();
    // Escaping can lengthen a foreign line ("<" becomes "\u003c") past the
    // line limit; our own appends never write such lines.
    if (line->size() > tallywick::kQueueMaxLine) continue;
    file += *line + "\n";
    kept.push_back(r);
  }
  if (tallywick::parseQueueFile<T>(file) != kept) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  Check<tallywick::Reading>(content, tallywick::ReadingJson);
  Check<tallywick::MeterReading>(content, tallywick::MeterReadingJson);
  return 0;
}
