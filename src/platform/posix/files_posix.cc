/*
 * POSIX file operations returning tallywick Errors: whole-file reads, an atomic replace through a
 * ".tmp" sibling and rename, synced appends, an append handle held open, folder listing and
 * removal. Failures read "op path: reason" through PathError, and ENOENT also carries a NotExist
 * detail that matches ErrNotExist(). WriteFileAtomic and AppendFileSync fsync before closing.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "platform/posix/posix_io.h"

namespace tallywick {
namespace {

using posix::DirOf;
using posix::ErrnoText;
using posix::SyncDir;
using posix::WriteAll;

struct NotExist : ErrorDetail {
  // Matches by identity: only the very object ErrNotExist returns matches, not another Error with
  // the same text.
  bool Matches(const Error& target) const override { return &target == &ErrNotExist(); }
};

Error PathError(const char* op, const std::string& path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::WithDetail(text, NotExist{});
  return Error::New(text);
}

}  // namespace

const Error& ErrNotExist() {
  // A function-local static gives one object for the whole process, which NotExist::Matches
  // compares by address.
  static const Error e = Error::New("file does not exist");
  return e;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access) {
  // The temporary sits beside the target so that rename replaces it in one step; a leftover from
  // an earlier crash is truncated by O_TRUNC.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  auto fail = [&](const char* op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  // Set after creation so the process's umask can't narrow it.
  if (access == FileAccess::kReadableByAll && fchmod(fd, 0644) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (fsync(fd) != 0) return fail("sync", errno);
  // The fail lambda is not used here because it would close fd a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PathError("close", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Errorf("rename %s %s: %s", tmp, path, ErrnoText(err));
  }
  SyncDir(DirOf(path));  // best effort: the rename itself must survive a crash
  return {};
}

Error AppendFileSync(const std::string& path, std::string_view data) {
  bool created = true;
  // O_EXCL tells whether this call created the file; on EEXIST the second open appends to the
  // existing file.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [&](const char* op, int err) {
    close(fd);
    return PathError(op, path, err);
  };
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) return PathError("close", path, errno);
  // A new file's name must be durable too, or a crash could lose it whole.
  if (created) SyncDir(DirOf(path));
  return {};
}

Result<std::unique_ptr<AppendOnlyFile>> AppendOnlyFile::Open(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<AppendOnlyFile>(new AppendOnlyFile(path, fd));
}

AppendOnlyFile::~AppendOnlyFile() { Close(); }

Error AppendOnlyFile::Write(std::string_view data) {
  // After Close, handle_ is -1, so a write fails with EBADF instead of going to a descriptor the
  // system may have handed out again.
  if (handle_ < 0) return PathError("write", path_, EBADF);
  if (int err = WriteAll(static_cast<int>(handle_), data)) return PathError("write", path_, err);
  return {};
}

Error AppendOnlyFile::Close() {
  if (handle_ < 0) return {};
  int rc = close(static_cast<int>(handle_));
  // Cleared before rc is checked, so a later Close, such as the destructor's, does nothing even
  // when this one failed.
  handle_ = -1;
  if (rc != 0) return PathError("close", path_, errno);
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    // lstat does not follow links, so a link to a folder counts as a file; a failed lstat also
    // gives false.
    bool is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), is_dir});
  }
  closedir(d);
  return out;
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return {};
}

}  // namespace tallywick
