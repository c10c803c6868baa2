// "sources.json" in the data folder: loaded at start, rewritten whole on
// every change.
#pragma once

#include <string>

#include "core/error.h"
#include "sources/model.h"

namespace tallywick {

inline constexpr const char* kSourcesFile = "sources.json";

// The sources kept in `dir`. A missing file gives empty sources and no
// error; a file that cannot be decoded gives "sources.json: <problem>". No
// check runs on load: the file holds what was checked when it was saved.
Result<Sources> loadSources(const std::string& dir);

// Writes the sources whole to "sources.json" in `dir` (created owner-only
// when missing) through "sources.json.tmp" and a rename, so a reader finds
// the old or the new file, never a mix.
Error saveSources(const std::string& dir, const Sources& sources);

}  // namespace tallywick
