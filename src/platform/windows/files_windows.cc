// Files on Windows. Files inherit the access list of their folder: the data
// folder is restricted as a whole, so no per-file permissions are set.
#include "platform/files.h"

#include "core/format.h"
#include "platform/windows/win.h"

namespace tallywick {
namespace {

using win::PathError;
using win::Wide;
using win::WriteAll;

// Opens for writing while others may still read or delete the file; `creation` picks replacing
// (CREATE_ALWAYS) or opening and creating if absent (OPEN_ALWAYS). Failure gives
// INVALID_HANDLE_VALUE with the reason left in GetLastError.
HANDLE OpenForWrite(const std::string& path, DWORD creation, DWORD access = GENERIC_WRITE) {
  return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, creation,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}


}  // namespace

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

Result<std::string> ReadFile(const std::string& path) {
  // Other processes may still write or delete the file while it is read; the loop takes whatever
  // bytes are there until a zero-byte read marks the end.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  // Closes the handle on every return, including the read failures below.
  win::HandleCloser closer{h};
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return PathError("read", path, GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// `access` plays no part: every file takes its folder's access list.
Error WriteFileAtomic(const std::string& path, std::string_view data, FileAccess /*access*/) {
  // The data goes to a sibling ".tmp" file first, so a failure part way leaves the old file whole;
  // a ".tmp" left from an earlier attempt is overwritten by CREATE_ALWAYS.
  const std::string tmp = path + ".tmp";
  HANDLE h = OpenForWrite(tmp, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", tmp, GetLastError());
  // On a write or sync failure this closes the handle, removes the partial tmp file and reports
  // the original error; a failed delete is not reported.
  auto fail = [&](const char* op, DWORD err) {
    CloseHandle(h);
    DeleteFileW(Wide(tmp).c_str());
    return PathError(op, tmp, err);
  };
  if (DWORD err = WriteAll(h, data)) return fail("write", err);
  // Flushing before the rename puts the new contents on disk before the name points at them.
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  CloseHandle(h);
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
  if (!MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    // Removing the tmp file means a failed rename leaves only the old file in place.
    DeleteFileW(Wide(tmp).c_str());
    return Errorf("rename %s %s: %s", tmp, path, win::ErrorText(err));
  }
  return {};
}

Error AppendFileSync(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA without GENERIC_WRITE makes every write land at the end of the file;
  // OPEN_ALWAYS creates the file on first use.
  HANDLE h = OpenForWrite(path, OPEN_ALWAYS, FILE_APPEND_DATA);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  win::HandleCloser closer{h};
  if (DWORD err = WriteAll(h, data)) return PathError("write", path, err);
  // Flushing on each call means it returns only once the appended bytes are on disk, at the cost
  // of one disk flush per call.
  if (!FlushFileBuffers(h)) return PathError("sync", path, GetLastError());
  return {};
}

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path) {
  HANDLE h = OpenForWrite(path, OPEN_ALWAYS, FILE_APPEND_DATA);
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, GetLastError());
  // The handle is kept as an integer, with -1 meaning closed; a successful open never gives
  // INVALID_HANDLE_VALUE, so an open file never looks closed.
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, reinterpret_cast<std::intptr_t>(h)));
}

AppendOnlyFile::~AppendOnlyFile() { Close(); }

// Unlike AppendFileSync there is no flush, so the bytes may still be in the system's cache when
// Write returns.
Error AppendOnlyFile::Write(std::string_view data) {
  if (handle_ == -1) return PathError("write", path_, ERROR_INVALID_HANDLE);
  if (DWORD err = WriteAll(reinterpret_cast<HANDLE>(handle_), data)) return PathError("write", path_, err);
  return {};
}

Error AppendOnlyFile::Close() {
  // The handle is set to -1 even when CloseHandle fails, so a second Close, including the
  // destructor's, does nothing.
  if (handle_ == -1) return {};
  BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!ok) return PathError("close", path_, GetLastError());
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  // Lists with a wildcard pattern; an empty drive root has no "." or ".." entries, so nothing is
  // found and ERROR_FILE_NOT_FOUND becomes an empty list.
  HANDLE h = FindFirstFileW(Wide(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty drive root
    return PathError("open", dir, err);
  }
  std::vector<DirEntry> out;
  do {
    std::string name = win::Utf8(fd.cFileName);
    if (name == "." || name == "..") continue;
    // A reparse point such as a junction or a symbolic link to a folder is not marked as a folder,
    // so code relying on is_dir does not descend into it.
    bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    out.push_back({std::move(name), is_dir});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) return PathError("remove", path, GetLastError());
  return {};
}

}  // namespace tallywick
