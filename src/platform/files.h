// File helpers shared by everything that keeps data on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tallywick {

// Matches (Error::Is) every error for a file or folder that does not exist.
const Error& ErrNotExist();

// Reads a whole file. Errors read "open PATH: REASON" or "read PATH: REASON".
Result<std::string> ReadFile(const std::string& path);

// Who may read a file the agent writes. Public data (a certificate that
// users import elsewhere) may be read by every account; all else is the
// owner's alone.
enum class FileAccess { kOwnerOnly, kReadableByAll };

// Replaces `path` whole: writes PATH.tmp with the given access, flushes it
// to stable storage, renames it over PATH and flushes the folder. On failure
// PATH is left as it was and PATH.tmp is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data,
                      FileAccess access = FileAccess::kOwnerOnly);

// Adds `data` at the end of `path` (created with owner-only permissions when
// missing) and flushes the file to stable storage before returning.
Error AppendFileSync(const std::string& path, std::string_view data);

// A file kept open for appending, such as the day's log. Writes are not
// flushed to stable storage: a log line lost in a crash costs nothing.
class AppendOnlyFile {
 public:
  // Opens `path` for appending, created with owner-only permissions when
  // missing. Errors read "open PATH: REASON".
  static Result<std::unique_ptr<AppendOnlyFile>> Open(const std::string& path);
  ~AppendOnlyFile();
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  // Writes all of `data`, or fails.
  Error Write(std::string_view data);
  // Closes the file and gives the close error; later calls do nothing.
  Error Close();

 private:
  AppendOnlyFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  std::intptr_t handle_;  // the system's handle of the open file, -1 once closed
};

// One entry of a folder.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // a folder itself; a link to one does not count
};

// The entries of `dir` without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Removes the file (or link) `path`; never a folder.
Error RemoveFile(const std::string& path);

}  // namespace tallywick
