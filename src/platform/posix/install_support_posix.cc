#include "platform/install_support.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// The mode is set explicitly rather than left to the umask: a root
// service's program or unit file that others could change would let them
// run anything as root.
Error WriteFileWithMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  int err = fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = posix::WriteAll(fd, data);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return PathError("write", path, err);
  return {};
}

}  // namespace

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Error MakeSharedDirs(const std::string& dir) { return posix::MakeDirsWithMode(dir, 0755); }

Error WriteSharedFile(const std::string& path, std::string_view data) { return WriteFileWithMode(path, data, 0644); }

Error WriteProgramFile(const std::string& path, std::string_view data) { return WriteFileWithMode(path, data, 0755); }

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
  // Only a desktop session has a browser to show; on a gateway without one
  // the printed address is all there is.
  if (Getenv("DISPLAY").empty() && Getenv("WAYLAND_DISPLAY").empty()) return Error::New("no desktop session");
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

// The folder can be moved for tests, which install into a temporary root.
std::string InstalledFolder() {
  std::string dir = Getenv("TALLYWICK_AGENT_INSTALL_DIR");
  return dir.empty() ? "/usr/local/lib/tallywick-agent" : dir;
}

std::string InstalledExecutableName() { return "tallywick-agent"; }

std::string StartMenuFolder() { return ""; }

}  // namespace tallywick::platform
