/*
 * Parses the agent's command line and runs the chosen command: print the version or usage, install
 * or uninstall the service, or run the agent. Running works out whether the service manager
 * started the process, loads settings and installs the daily log as the log output until it
 * returns. A service runs its handler through RunAsService; otherwise run serves until an
 * interrupt cancels the stop context.
 */
#include "process/command_line.h"

#include <memory>

#include "core/format.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "process/service_handler.h"
#include "process/service_install.h"

namespace tallywick {

std::string usage(const std::string& config_path) {
  return Sprintf(
      "%s Agent %s\n"
      "\n"
      "Usage:\n"
      "  tallywick-agent              run in this window (Ctrl+C to stop)\n"
      "  tallywick-agent install      install and start as a background service (run as administrator)\n"
      "  tallywick-agent uninstall    stop and remove the service\n"
      "  tallywick-agent version\n"
      "\n"
      "Settings come from %s (optional; restart the agent after editing it).\n",
      kProductName, kVersion, config_path);
}

int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto print = [](std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  };
  std::string hint = platform::JoinPath(dataDir(), "config.json");
  // More than one argument is a usage error before any command is looked at.
  if (args.size() > 1) {
    print(err, usage(hint));
    return 2;
  }
  // No argument is the same as "run".
  const std::string cmd = args.empty() ? "run" : args[0];
  if (cmd == "run") return runCommand();
  if (cmd == "version") {
    print(out, std::string(kVersion) + "\n");
    return 0;
  }
  if (cmd == "-h" || cmd == "help" || cmd == "-help" || cmd == "--help") {
    print(out, usage(hint));
    return 0;
  }
  if (cmd == "install" || cmd == "uninstall") {
    if (!platform::HasServiceManager()) {
      print(err,
            "This build can't " + cmd +
                " a background service yet. Run tallywick-agent in a window instead (Ctrl+C stops it).\n");
      return 1;
    }
    InstallEnv env = systemInstallEnv();
    env.out = out;
    Error e = cmd == "install" ? install(env) : uninstallService(env);
    if (!e) return 0;
    print(err, e.text() + "\n");
    return 1;
  }
  print(err, usage(hint));
  return 2;
}

int runCommand() {
  std::string dir = dataDir();
  bool service = false;
  // When the check fails, the process runs as if started from a console.
  if (auto s = platform::StartedByServiceManager(); s.ok()) service = *s;

  ConsoleWriter console;
  Error secure_err;
  // Only a service secures the data folder, and only a console run echoes log lines to stdout.
  if (service) {
    secure_err = platform::SecureDataDir(dir);
  } else {
    console = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }
  // The log is opened from these settings before load_err is checked, so the load failure itself
  // reaches the log.
  auto [settings, load_err] = loadSettings(dir);

  auto log = std::make_unique<DailyLog>(settings.logDir(), settings.Log.KeepDays, console);
  SetLogOutput(log.get());
  // Runs on every return: detaches the log before closing it, so no line goes to a closed log.
  struct Restore {
    DailyLog* log;
    ~Restore() {
      SetLogOutput(nullptr);
      log->Close();
    }
  } restore{log.get()};

  // Logged only now that the log exists; the run goes on regardless.
  if (secure_err) Logf("warning: could not restrict the data folder to administrators: %v", secure_err);
  if (load_err) {
    Logf("cannot start, fix the config file: %v", load_err);
    return 1;
  }

  if (service && platform::HasServiceDispatcher()) {
    handler h{settings, log.get()};
    uint32_t code = 0;
    Error e = platform::RunAsService(kServiceName, [&](platform::ControlQueue& q, const platform::StatusReporter& r) {
      // The handler's code is kept so the process exits with it after the dispatcher returns.
      code = h.Execute({}, q, r).second;
      return code;
    });
    if (e) {
      Logf("stopped: %v", e);
      return 1;
    }
    return static_cast<int>(code);
  }

  // On Linux the service manager stops us with SIGTERM, so both ways of
  // starting share the interrupt path.
  Context stop = Context::Background().WithCancel();
  Error err;
  {
    // The watch ends with this block, before the result is logged.
    platform::InterruptWatch interrupts(stop);
    err = run(stop, log.get(), settings);
  }
  if (err) {
    Logf("stopped: %v", err);
    return 1;
  }
  return 0;
}

void logSettings(const Settings& s) {
  Logf("%s Agent %s starting", kProductName, kVersion);
  Logf("config %s (%s)", s.ConfigPath, s.ConfigFound ? "loaded" : "not found, using defaults");
  Logf("server %s, setup page %s (port %d)", s.Server, s.setupURL(), s.Port);
  Logf("logs in %s, kept %d days, pings logged: %t", s.logDir(), s.Log.KeepDays, s.Log.Pings);
}

}  // namespace tallywick
