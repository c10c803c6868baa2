#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace tallywick {
namespace {

struct NotExist : ErrorDetail {
  bool Matches(const Error& target) const override { return &target == &ErrNotExist(); }
};

Error PathError(const char* op, const std::string& path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, std::strerror(err));
  if (err == ENOENT) return Error::WithDetail(text, NotExist{});
  return Error::New(text);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes all of data to fd; 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Makes a new or renamed entry of path's folder durable; best effort.
void SyncDirOf(const std::string& path) {
  int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace

const Error& ErrNotExist() {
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

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  auto fail = [&](const char* op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PathError("close", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Errorf("rename %s %s: %s", tmp, path, std::strerror(err));
  }
  SyncDirOf(path);  // the rename itself must survive a crash
  return {};
}

Error AppendFileSync(const std::string& path, std::string_view data) {
  bool created = true;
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
  if (created) SyncDirOf(path);
  return {};
}

}  // namespace tallywick
