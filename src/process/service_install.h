// The "install" and "uninstall" commands: the installed copy of the agent,
// its service, the service's recovery and the Start-menu link, written once
// against the small service-manager interface of the platform layer.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/service_manager.h"
#include "process/settings.h"

namespace tallywick {

inline constexpr char kServiceName[] = "TallywickAgent";

// What installing needs from the computer. The defaults use the real
// system; tests replace the service manager, the clock and the paths.
struct InstallEnv {
  std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  std::function<Result<std::string>()> executable;
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::function<std::string()> default_data_dir;
  std::function<Error(const std::string&)> secure_data_dir;
  std::function<Error(const std::string&)> open_browser;
  std::function<SteadyTime()> now;
  std::function<void(Duration)> sleep;
  std::string installed_dir;    // the installed executable's folder
  std::string executable_name;  // its file name there
  std::string start_menu_dir;   // "" where there is no Start menu
  std::FILE* out = stdout;
};

// The environment of the real computer.
InstallEnv systemInstallEnv();

// The command's checks, then installService.
Error install(const InstallEnv& env);

Error installService(const InstallEnv& env, const Settings& s);

// Install run again over an existing service: stops it, swaps the
// executable (putting the old one back when the copy fails) and restarts it.
Error updateService(const InstallEnv& env, platform::Service& svc, const std::string& exe,
                    const std::string& installed, const Settings& s);

Error uninstallService(const InstallEnv& env);

// The Internet shortcut to the setup page in the Start-menu folder, where
// there is one.
Error addStartMenuShortcut(const InstallEnv& env, const std::string& setup_url);
std::string startMenuPath(const InstallEnv& env, const std::string& name);

// Copies a program whole; every account may read and run the copy.
Error copyFile(const std::string& from, const std::string& to);

// True when both paths, made absolute, are the same text.
bool samePath(const std::string& a, const std::string& b);

}  // namespace tallywick
