// File helpers shared by everything that keeps data on disk.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick {

// Matches (Error::Is) every error for a file or folder that does not exist.
const Error& ErrNotExist();

// Reads a whole file. Errors read "open PATH: REASON" or "read PATH: REASON".
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` whole: writes PATH.tmp with owner-only permissions,
// flushes it to stable storage, renames it over PATH and flushes the
// folder. On failure PATH is left as it was and PATH.tmp is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data);

// Adds `data` at the end of `path` (created with owner-only permissions when
// missing) and flushes the file to stable storage before returning.
Error AppendFileSync(const std::string& path, std::string_view data);

}  // namespace tallywick
