/*
 * Installs, updates and uninstalls the agent as a service through an InstallEnv, so every system
 * call can be replaced: service manager, paths, clock, sleep and browser. install checks the data
 * folder and the settings, then hands over to installService. installService copies the executable
 * into the install folder and creates, configures and starts the service, or passes an existing
 * service to updateService. updateService stops the service, swaps the executable with a way back
 * if the copy fails, and starts it again. uninstallService stops and deletes the service and
 * removes the shortcuts but leaves the data folder in place.
 */
#include "process/service_install.h"

#include <chrono>

#include "core/format.h"
#include "core/version.h"
#include "platform/files.h"
#include "platform/install_support.h"
#include "platform/platform.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;

// This is the same variable that dataDir reads. install refuses to run while it is set, because
// the service uses the default folder.
constexpr char kDevDataVar[] = "TALLYWICK_AGENT_DATA";
// stopAndWait queries every kStopPoll until kStopWait has passed, which is at most about 100
// queries.
constexpr auto kStopWait = 30s;
constexpr auto kStopPoll = 300ms;

// Each line is flushed so that output appears at once, even when it is piped.
void println(const InstallEnv& env, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), env.out);
  std::fflush(env.out);
}

std::string displayName() { return std::string(kProductName) + " Agent"; }

std::string description(const Settings& s) {
  return Sprintf("Sends this machine's tallywick to %s. Setup page: %s. Settings: %s", kProductName,
                 s.setupURL(), s.ConfigPath);
}

// Three restart delays and a period of 86400 s (one day), in the form platform::RecoveryPolicy
// takes them.
platform::RecoveryPolicy recovery() { return {{10s, 30s, 60s}, 86400s}; }

// Stops the service, if it runs, and waits for it to be stopped.
Error stopAndWait(const InstallEnv& env, platform::Service& svc) {
  // A failed query is taken as nothing to stop, so the update goes on.
  auto status = svc.Query();
  if (!status.ok() || *status == platform::ServiceStatus::kStopped) return {};
  if (Error e = svc.Stop()) return Errorf("could not stop the running agent: %w", e);
  // The wait is counted from the stop request on steady time, so clock changes neither shorten nor
  // stretch it.
  const SteadyTime sent = env.now();
  while (*status != platform::ServiceStatus::kStopped) {
    // Elapsed time is checked before each sleep, so the wait ends at the first poll at or after 30
    // s.
    if (env.now() - sent >= kStopWait) {
      return Error::New("the running agent did not stop within 30 seconds; stop the service and run install again");
    }
    env.sleep(kStopPoll);
    status = svc.Query();
    // A query that fails during the wait ends the update with that error.
    if (!status.ok()) return status.error();
  }
  return {};
}

}  // namespace

// Binds every InstallEnv hook to the platform layer. out keeps its default, stdout.
InstallEnv systemInstallEnv() {
  InstallEnv env;
  env.connect = platform::ConnectServiceManager;
  env.executable = platform::ExecutablePath;
  env.getenv = platform::Getenv;
  env.default_data_dir = platform::DefaultDataDir;
  env.secure_data_dir = platform::SecureDataDir;
  env.open_browser = platform::OpenInBrowser;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](Duration d) { Context::Background().SleepFor(d); };
  env.installed_dir = platform::InstalledFolder();
  env.executable_name = platform::InstalledExecutableName();
  env.start_menu_dir = platform::StartMenuFolder();
  return env;
}

Error install(const InstallEnv& env) {
  // The folder is resolved before the check so that the message can name the folder the service
  // uses.
  const std::string dir = env.default_data_dir();
  // Any non-empty value is refused; an empty value counts as unset.
  if (!env.getenv(kDevDataVar).empty()) {
    return Errorf("%s is for development; the service always uses %s. Unset it and run install again", kDevDataVar,
                  dir);
  }
  // The data folder is restricted before any settings are read from it.
  if (Error e = env.secure_data_dir(dir)) {
    return Errorf("could not restrict %s to administrators (run as administrator): %w", dir, e);
  }
  // Settings are read from the default folder, the one the service will use, and not from
  // dataDir().
  auto [settings, err] = loadSettings(dir);
  if (err) return Errorf("fix the config file first: %w", err);
  return installService(env, settings);
}

Error installService(const InstallEnv& env, const Settings& s) {
  auto exe = env.executable();
  if (!exe.ok()) return exe.error();
  // The installed path is fixed by the env, while exe is wherever this copy runs from.
  const std::string folder = env.installed_dir;
  const std::string installed = platform::JoinPath(folder, env.executable_name);
  if (Error e = platform::MakeSharedDirs(folder)) {
    return Errorf("could not create %s (run as administrator): %w", folder, e);
  }
  auto manager = env.connect();
  if (!manager.ok()) return Errorf("could not reach the service manager (run as administrator): %w", manager.error());

  // An existing service always goes through updateService. A fresh install happens only when Open
  // fails, whatever the reason for the failure.
  if (auto existing = (*manager)->Open(kServiceName); existing.ok()) {
    return updateService(env, **existing, *exe, installed, s);
  }
  // When this already is the installed copy, the copy is skipped, since it would read and write
  // the same file.
  if (!samePath(*exe, installed)) {
    if (Error e = copyFile(*exe, installed)) return Errorf("could not copy the agent to %s: %w", installed, e);
  }
  // The service points at the installed copy, never at the downloaded one.
  auto svc = (*manager)->Create({kServiceName, displayName(), description(s), installed, s.DataDir});
  if (!svc.ok()) return svc.error();
  (void)(*svc)->SetRecovery(recovery());  // the service works without it
  // A failed start returns with the service already created. Running install again then goes
  // through updateService.
  if (Error e = (*svc)->Start()) return e;

  // A missing shortcut is only a warning; the install still succeeds.
  if (!env.start_menu_dir.empty()) {
    if (Error e = addStartMenuShortcut(env, s.setupURL())) println(env, Sprintf("No Start menu shortcut: %v", e));
  }
  println(env, Sprintf("Installed and started, sending to %s", s.Server));
  println(env, Sprintf("Settings: %s (optional; restart the service after editing it)", s.ConfigPath));
  println(env, Sprintf("Logs: %s", platform::JoinPath(s.DataDir, "logs")));
  println(env, Sprintf("Opening the setup page: %s", s.setupURL()));
  (void)env.open_browser(s.setupURL());  // the address was printed above
  return {};
}

Error updateService(const InstallEnv& env, platform::Service& svc, const std::string& exe,
                    const std::string& installed, const Settings& s) {
  // If exe were the installed file, the rename below would move the source away before the copy.
  if (samePath(exe, installed)) {
    return Errorf("this is the installed copy; run install from the newly downloaded %s instead", env.executable_name);
  }
  if (Error e = stopAndWait(env, svc)) return e;

  // Any leftover .old is cleared first, then the current executable is renamed to it. A missing
  // file at either step is not an error.
  const std::string old = installed + ".old";
  Error removed = RemoveFile(old);
  // moved keeps a real failure of the remove; otherwise it holds the rename's result. For example,
  // with no .old and no installed file, both steps give ErrNotExist and the copy goes ahead.
  Error moved = removed && !removed.Is(ErrNotExist()) ? removed : platform::RenameFile(installed, old);
  if (moved && !moved.Is(ErrNotExist())) return Errorf("could not move the old agent aside: %w", moved);

  if (Error e = copyFile(exe, installed)) {
    // The old version goes back and runs on, so a failed update changes nothing.
    (void)platform::RenameFile(old, installed);
    (void)svc.Start();
    return Errorf("could not copy the agent to %s: %w", installed, e);
  }
  (void)RemoveFile(old);  // a leftover is removed by the next update
  // The new executable stays in place even if the start fails.
  if (Error e = svc.Start()) return Errorf("updated, but the service did not start: %w", e);
  println(env, Sprintf("Updated to %s and restarted, sending to %s", kVersion, s.Server));
  println(env, Sprintf("Setup page: %s", s.setupURL()));
  return {};
}

Error uninstallService(const InstallEnv& env) {
  auto manager = env.connect();
  if (!manager.ok()) return Errorf("could not reach the service manager (run as administrator): %w", manager.error());
  auto svc = (*manager)->Open(kServiceName);
  // Any failure to open is reported as the service not being installed.
  if (!svc.ok()) return Error::New("the service is not installed");
  (void)(*svc)->Stop();  // deleting a running service removes it once it stops
  // A failed delete returns before the shortcuts are touched.
  if (Error e = (*svc)->Delete()) return e;
  // Two shortcut names are removed, the display-name one and a fixed one, and the absence of
  // either is ignored.
  if (!env.start_menu_dir.empty()) {
    (void)RemoveFile(startMenuPath(env, displayName() + ".url"));
    (void)RemoveFile(startMenuPath(env, "Tallywick Agent.url"));
  }
  // The message names default_data_dir because that is the folder the service used.
  println(env, Sprintf("Removed. The pairing stays in %s until you delete that folder; unpair first to revoke it in %s.",
                       env.default_data_dir(), kProductName));
  return {};
}

std::string startMenuPath(const InstallEnv& env, const std::string& name) {
  return platform::JoinPath(env.start_menu_dir, name);
}

Error addStartMenuShortcut(const InstallEnv& env, const std::string& setup_url) {
  return platform::WriteSharedFile(startMenuPath(env, displayName() + ".url"),
                         "[InternetShortcut]\r\nURL=" + setup_url + "/\r\n");
}

// Reads the whole file into memory, then writes it with WriteProgramFile.
Error copyFile(const std::string& from, const std::string& to) {
  auto data = ReadFile(from);
  if (!data.ok()) return data.error();
  return platform::WriteProgramFile(to, *data);
}

// A path that fails to resolve makes the pair count as different. Beyond AbsolutePath, the
// comparison is plain string equality.
bool samePath(const std::string& a, const std::string& b) {
  auto abs_a = platform::AbsolutePath(a);
  auto abs_b = platform::AbsolutePath(b);
  return abs_a.ok() && abs_b.ok() && *abs_a == *abs_b;
}

}  // namespace tallywick
