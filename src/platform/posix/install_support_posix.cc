#include "platform/install_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/format.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace tallywick::platform {
namespace {

Error PathError(const char* op, const std::string& path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, posix::ErrnoText(err));
  if (err == ENOENT) return Error::Wrap(text, ErrNotExist());
  return Error::New(text);
}

}  // namespace

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Error MakeSharedDirs(const std::string& dir) { return posix::MakeDirsWithMode(dir, 0755); }

Error WriteSharedFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", path, errno);
  int err = posix::WriteAll(fd, data);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return PathError("write", path, err);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return PathError("rename", from, errno);
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Errorf("executable path: %s", posix::ErrnoText(errno));
  if (n == static_cast<ssize_t>(sizeof buf)) return Errorf("executable path: %s", posix::ErrnoText(ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return Errorf("current folder: %s", posix::ErrnoText(errno));
  return JoinPath(buf, path);
}

Error OpenInBrowser(const std::string& url) {
  // A grandchild runs xdg-open, so nothing waits for the browser and no
  // zombie is left; the address is an argument, never shell text.
  pid_t pid = fork();
  if (pid < 0) return Errorf("xdg-open: %s", posix::ErrnoText(errno));
  if (pid == 0) {
    if (fork() == 0) {
      execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace tallywick::platform
