#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "platform/platform.h"

namespace tallywick::platform {
namespace {

Error Errno(const std::string& op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

std::string DefaultDataDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd && *pd) return JoinPath(pd, "Tallywick Agent");
  return "/var/lib/tallywick-agent";
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(dir.substr(0, slash))) return e;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir", dir, errno);
  return {};
}

// Only root (the system account and administrators alike on Linux) may use
// the folder and the settings file.
Error SecureDataDir(const std::string& dir) {
  if (Error e = MakeDirs(dir)) return Errorf("securing %s: %w", dir, e);
  auto secure = [](const std::string& path, mode_t mode) -> Error {
    if (chown(path.c_str(), 0, 0) != 0) return Errorf("securing %s: %w", path, Errno("chown", path, errno));
    if (chmod(path.c_str(), mode) != 0) return Errorf("securing %s: %w", path, Errno("chmod", path, errno));
    return {};
  };
  if (Error e = secure(dir, 0700)) return e;
  std::string config = JoinPath(dir, "config.json");
  if (access(config.c_str(), F_OK) == 0) return secure(config, 0600);
  return {};
}

Result<bool> StartedByServiceManager() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  return sock != nullptr && *sock != '\0';
}

void NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

// Signals are turned into a cancel through a self-pipe: the handler only
// writes a byte, a thread does the rest.
struct InterruptWatch::Impl {
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {}, old_term {};
  std::thread thread;
};

namespace {
int interrupt_write_fd = -1;

void OnInterrupt(int) {
  int saved = errno;
  if (interrupt_write_fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(interrupt_write_fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

InterruptWatch::InterruptWatch(const Context& stop) : impl_(new Impl) {
  if (pipe2(impl_->pipe_fds, O_CLOEXEC) != 0) return;
  interrupt_write_fd = impl_->pipe_fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &impl_->old_int);
  sigaction(SIGTERM, &sa, &impl_->old_term);
  int read_fd = impl_->pipe_fds[0];
  impl_->thread = std::thread([read_fd, stop] {
    char b;
    ssize_t n;
    do {
      n = read(read_fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) stop.Cancel();  // n == 0: the watch was released
  });
}

InterruptWatch::~InterruptWatch() {
  if (impl_->pipe_fds[1] >= 0) {
    sigaction(SIGINT, &impl_->old_int, nullptr);
    sigaction(SIGTERM, &impl_->old_term, nullptr);
    interrupt_write_fd = -1;
    close(impl_->pipe_fds[1]);  // ends the thread's read with 0
    if (impl_->thread.joinable()) impl_->thread.join();
    close(impl_->pipe_fds[0]);
  }
  delete impl_;
}

Result<std::string> HostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return Errorf("host name: %s", std::strerror(errno));
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

std::string OsArch() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
#if defined(__linux__)
  return std::string("linux/") + arch;
#else
  return std::string("unknown/") + arch;
#endif
}

}  // namespace tallywick::platform
