/*
 * Copies the settings the setup page shows into a SettingsView. The listen address and log folder
 * come from the Settings helpers rather than from raw fields.
 */
#include "process/page_settings.h"

namespace tallywick {

SettingsView settingsView(const Settings& s) {
  SettingsView v;
  v.Listen = s.listen();
  v.Port = s.Port;
  v.Server = s.Server;
  v.LogPings = s.Log.Pings;
  v.KeepDays = s.Log.KeepDays;
  v.LogDir = s.logDir();
  v.ConfigPath = s.ConfigPath;
  v.ConfigFound = s.ConfigFound;
  return v;
}

}  // namespace tallywick
