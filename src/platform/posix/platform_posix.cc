#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"

namespace tallywick::platform {
namespace {

Error Errno(const std::string& op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, posix::ErrnoText(err));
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

Error MakeDirs(const std::string& dir) { return posix::MakeDirsWithMode(dir, 0700); }

// Only the account the agent runs as may use the folder and the settings
// file: root for a system service, the system account and administrators
// alike on Linux. Giving them to root instead would fail for a service run
// under its own account, and then leave the folder open to everyone.
Error SecureDataDir(const std::string& dir) {
  if (Error e = MakeDirs(dir)) return Errorf("securing %s: %w", dir, e);
  auto secure = [](const std::string& path, mode_t mode) -> Error {
    if (chown(path.c_str(), geteuid(), getegid()) != 0) {
      return Errorf("securing %s: %w", path, Errno("chown", path, errno));
    }
    if (chmod(path.c_str(), mode) != 0) return Errorf("securing %s: %w", path, Errno("chmod", path, errno));
    return {};
  };
  if (Error e = secure(dir, 0700)) return e;
  std::string config = JoinPath(dir, "config.json");
  if (access(config.c_str(), F_OK) == 0) return secure(config, 0600);
  return {};
}

namespace {

// The notify socket of the service manager that started this very process,
// or empty. Children of a service inherit NOTIFY_SOCKET; a copy of the
// agent started from a service's script (or a shell inside one) must not
// take that for its own, or it would secure the wrong folder, stay silent
// on its console and report states on behalf of someone else. systemd
// names the process it started in SYSTEMD_EXEC_PID; a manager without it
// is trusted on NOTIFY_SOCKET alone.
std::string OwnNotifySocket() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock) return "";
  const char* exec_pid = std::getenv("SYSTEMD_EXEC_PID");
  if (exec_pid && *exec_pid) {
    char* end = nullptr;
    errno = 0;
    long long pid = std::strtoll(exec_pid, &end, 10);
    if (errno != 0 || *end != '\0' || pid != static_cast<long long>(getpid())) return "";
  }
  return sock;
}

}  // namespace

Result<bool> StartedByServiceManager() { return !OwnNotifySocket().empty(); }

// systemd's notify protocol: one datagram "READY=1" or "STOPPING=1" to the
// unix socket named by NOTIFY_SOCKET ("@" starts an abstract name).
void ReportServiceState(ServiceState state) {
  const std::string path = OwnNotifySocket();
  if (path.empty()) return;
  const std::string message = state == ServiceState::kReady ? "READY=1" : "STOPPING=1";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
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
// The pipe end the signal handler writes to, or -1. A handler cannot take a
// lock, so the descriptor is a lock-free atomic: set before the handlers
// are installed and cleared after they are removed.
std::atomic<int> interrupt_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int) {
  int saved = errno;
  int fd = interrupt_write_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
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
  if (gethostname(buf, sizeof buf) != 0) return Errorf("host name: %s", posix::ErrnoText(errno));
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

namespace tallywick::platform {

void LimitMemoryPools() {
  // glibc gives each thread that allocates its own arena, which stays
  // mapped: with a reader per connection that is most of the process's
  // private memory. Two arenas serve this program's light load.
  mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace tallywick::platform
