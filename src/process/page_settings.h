// The part of the process settings that the setup page shows.
#pragma once

#include "process/settings.h"
#include "setup_page/settings_view.h"

namespace tallywick {

SettingsView settingsView(const Settings& s);

}  // namespace tallywick
