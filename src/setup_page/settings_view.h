// What the setup page shows of the process settings, filled by the process
// when it starts the page. The page needs no more of the settings than this.
#pragma once

#include <string>

namespace tallywick {

struct SettingsView {
  std::string Listen;  // where the page listens: "127.0.0.1:47100"
  int Port = 0;
  std::string Server;  // the service the settings file names (or the default)
  bool LogPings = false;
  int KeepDays = 0;
  std::string LogDir;
  std::string ConfigPath;
  bool ConfigFound = false;  // false: the file is missing and defaults are in use
};

}  // namespace tallywick
