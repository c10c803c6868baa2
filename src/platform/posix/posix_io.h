// Small POSIX helpers the platform implementation shares: whole writes,
// folder flushes and the system's error texts in our casing.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick::posix {

// Writes all of `data` to `fd`, retrying after interrupted or short
// writes; 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data);

// Flushes the entries of folder `dir` (a new or renamed name) to stable
// storage; 0, or the errno of the open or sync that failed.
int SyncDir(const std::string& dir);

// The folder holding `path` ("." for a bare name).
std::string DirOf(const std::string& path);

// Creates a folder and its missing parents with the given permissions.
Error MakeDirsWithMode(const std::string& dir, unsigned mode);

// The system's text for an errno value in lower case, as every message of
// ours reads ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace tallywick::posix
