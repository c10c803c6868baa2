// The settings file "config.json" and the data folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tallywick {

struct LogConfig {
  bool Pings = false;
  int KeepDays = 7;
};

struct Config {
  int Port = 47100;
  std::string Server;  // the default server unless the file names one
  LogConfig Log;
};

// The resolved process settings, passed by value.
struct Settings : Config {
  std::string DataDir;
  std::string ConfigPath;
  bool ConfigFound = false;

  // "127.0.0.1:<port>": where the setup page listens.
  std::string listen() const;
  // "http://localhost:<port>": the setup page's address shown to users.
  std::string setupURL() const;
  std::string logDir() const;
};

// The data folder in force: $TALLYWICK_AGENT_DATA when set and not empty,
// else the platform's default.
std::string dataDir();

// Reads "config.json" in dataDir. The result holds at least the defaults,
// also when an error is returned.
std::pair<Settings, Error> loadSettings(const std::string& data_dir);

// Strict parse of the settings file's bytes into a Config over the
// defaults; the error is the message a user sees.
Result<Config> parseConfig(std::string_view data);

Result<std::string> normalizeServer(std::string_view server);

Error checkLoopback(const std::string& addr);

}  // namespace tallywick
