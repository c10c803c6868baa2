/*
 * Loads and saves the sources file in a data folder through the JSON codec, joining the folder and
 * file name.
 */
#include "sources/sources_file.h"

#include "core/format.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "sources/sources_json.h"

namespace tallywick {

Result<Sources> loadSources(const std::string& dir) {
  auto data = ReadFile(platform::JoinPath(dir, kSourcesFile));
  if (!data.ok()) {
    // A missing file is treated as empty sources, not an error.
    if (data.error().Is(ErrNotExist())) return Sources{};
    return data.error();
  }
  auto s = decodeSources(*data);
  // Decode errors are prefixed with the file name.
  if (!s.ok()) return Errorf("%s: %w", kSourcesFile, s.error());
  return s;
}

Error saveSources(const std::string& dir, const Sources& sources) {
  auto data = encodeSources(sources);
  if (!data.ok()) return data.error();
  // The folder is created first so the first save can write.
  if (Error e = platform::MakeDirs(dir)) return e;
  return WriteFileAtomic(platform::JoinPath(dir, kSourcesFile), *data);
}

}  // namespace tallywick
