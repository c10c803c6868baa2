// The service manager on Linux is systemd: the agent's unit file is written
// into the folder for administrators' units, and everything else is asked of
// systemctl, found on PATH.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/format.h"
#include "platform/files.h"
#include "platform/install_support.h"
#include "platform/platform.h"
#include "platform/posix/posix_io.h"
#include "platform/posix/systemd_unit.h"

extern char** environ;

namespace tallywick::platform {
namespace {

// The folder can be moved for tests, which install into a temporary root.
std::string UnitFolder() {
  std::string dir = Getenv("TALLYWICK_AGENT_UNIT_DIR");
  return dir.empty() ? "/etc/systemd/system" : dir;
}

std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

struct Output {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string text;  // standard output and standard error together
};

// Runs systemctl with `args` and waits for it; standard input is empty.
Result<Output> Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Errorf("systemctl: %s", posix::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, "systemctl", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return Errorf("systemctl: %s", posix::ErrnoText(err));
  }
  Output out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("systemctl: %s", posix::ErrnoText(errno));
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Runs systemctl and fails unless it succeeded, with what it said.
Error Run(const std::vector<std::string>& args) {
  auto out = Systemctl(args);
  if (!out.ok()) return out.error();
  if (out->status == 0) return {};
  std::string command = "systemctl";
  for (const auto& a : args) command.append(" ").append(a);
  std::string said = LastLine(out->text);
  if (said.empty()) said = out->status < 0 ? "killed" : Sprintf("exit status %d", out->status);
  return Errorf("%s: %s", command, said);
}

class SystemdService : public Service {
 public:
  // `entry` is known for a service just created, which alone can take a
  // recovery policy: its unit is written again with the restart settings.
  SystemdService(std::string unit, std::string path, std::optional<ServiceEntry> entry)
      : unit_(std::move(unit)), path_(std::move(path)), entry_(std::move(entry)) {}

  Error SetRecovery(const RecoveryPolicy& policy) override {
    if (!entry_) return Error::New("the restart settings are only written with a new unit");
    auto text = SystemdUnit(*entry_, &policy);
    if (!text.ok()) return text.error();
    if (Error e = WriteSharedFile(path_, *text)) return e;
    return Run({"daemon-reload"});
  }

  Error Start() override { return Run({"start", unit_}); }

  Result<ServiceStatus> Query() override {
    // is-active answers with a word and an exit status that is not 0 for
    // every state but active, so the word decides.
    auto out = Systemctl({"is-active", unit_});
    if (!out.ok()) return out.error();
    std::string word = LastLine(out->text);
    if (word == "active" || word == "reloading") return ServiceStatus::kRunning;
    if (word == "inactive" || word == "failed") return ServiceStatus::kStopped;
    if (word == "activating") return ServiceStatus::kStartPending;
    if (word == "deactivating") return ServiceStatus::kStopPending;
    if (out->status == 0 || word == "maintenance") return ServiceStatus::kOther;
    return Errorf("systemctl is-active %s: %s", unit_, word.empty() ? "no answer" : word);
  }

  Error Stop() override { return Run({"stop", "--no-block", unit_}); }

  Error Delete() override {
    if (Error e = Run({"disable", unit_})) return e;
    if (Error e = RemoveFile(path_); e && !e.Is(ErrNotExist())) return e;
    return Run({"daemon-reload"});
  }

 private:
  std::string unit_, path_;
  std::optional<ServiceEntry> entry_;
};

class SystemdManager : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    const std::string unit = SystemdUnitName(name);
    const std::string path = JoinPath(UnitFolder(), unit);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Errorf("%s: %s", path, posix::ErrnoText(errno));
    return std::unique_ptr<Service>(new SystemdService(unit, path, std::nullopt));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceEntry& entry) override {
    const std::string unit = SystemdUnitName(entry.name);
    const std::string path = JoinPath(UnitFolder(), unit);
    auto text = SystemdUnit(entry, nullptr);
    if (!text.ok()) return text.error();
    if (Error e = WriteSharedFile(path, *text)) return e;
    // Enabled is systemd's "started with the computer".
    Error e = Run({"daemon-reload"});
    if (!e) e = Run({"enable", unit});
    if (e) {
      (void)RemoveFile(path);  // a unit that is not enabled would only be in the way
      return e;
    }
    return std::unique_ptr<Service>(new SystemdService(unit, path, entry));
  }
};

// True when an executable named `name` is in one of PATH's folders.
bool OnPath(const std::string& name) {
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current folder.
    std::string file = end > start ? path.substr(start, end - start) + "/" + name : name;
    if (access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool HasServiceManager() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool HasServiceDispatcher() { return false; }

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  if (!OnPath("systemctl")) return Error::New("systemctl is not on PATH; this computer does not run systemd");
  return std::unique_ptr<ServiceManager>(new SystemdManager);
}

Error RunAsService(const std::string& /*name*/, const ServiceMain& /*main*/) {
  return Error::New("systemd starts the agent as a plain process; there is no dispatcher to hand it to");
}

}  // namespace tallywick::platform
