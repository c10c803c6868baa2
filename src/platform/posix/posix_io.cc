/*
 * Thin wrappers over POSIX calls that hand back an errno or an Error instead of leaving it in
 * errno. WriteAll and SyncDir return 0 or the failing errno, MakeDirsWithMode builds a chain of
 * folders parent first, and ErrnoText gives the lower-cased text that messages embed.
 */
#include "platform/posix/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace tallywick::posix {

int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // a regular file never takes nothing; don't spin
    off += static_cast<size_t>(n);
  }
  return 0;
}

int SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  int err = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return err;
}

// For "a/b/c" this gives "a/b", for "/c" it gives "/" instead of an empty string, and for "c" it
// gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path that exists but is not a folder fails; otherwise the parents are made first, recursing
// until the root or the first part of a relative path.
Error MakeDirsWithMode(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirsWithMode(dir.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may create the same folder between the stat above
  // and this mkdir.
  if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", dir, ErrnoText(errno));
  }
  return {};
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace tallywick::posix
