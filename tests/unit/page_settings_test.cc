// What the process hands the setup page of its settings.
#include "process/page_settings.h"

#include <gtest/gtest.h>

namespace tallywick {
namespace {

TEST(PageSettings, TheViewCarriesWhatThePagesShow) {
  Settings s;
  s.Port = 47123;
  s.Server = "https://eu.corvanta.example";
  s.Log.Pings = true;
  s.Log.KeepDays = 30;
  s.DataDir = "/srv/tallywick";
  s.ConfigPath = "/srv/tallywick/config.json";
  s.ConfigFound = true;

  SettingsView v = settingsView(s);
  EXPECT_EQ(v.Listen, "127.0.0.1:47123");
  EXPECT_EQ(v.Port, 47123);
  EXPECT_EQ(v.Server, "https://eu.corvanta.example");
  EXPECT_TRUE(v.LogPings);
  EXPECT_EQ(v.KeepDays, 30);
  // LogDir is derived rather than copied: the logs folder inside DataDir.
  EXPECT_EQ(v.LogDir, "/srv/tallywick/logs");
  EXPECT_EQ(v.ConfigPath, "/srv/tallywick/config.json");
  EXPECT_TRUE(v.ConfigFound);

  // Flipping both flags and rebuilding shows they are copied from the settings, not fixed to true.
  s.Log.Pings = false;
  s.ConfigFound = false;
  v = settingsView(s);
  EXPECT_FALSE(v.LogPings);
  EXPECT_FALSE(v.ConfigFound);
}

}  // namespace
}  // namespace tallywick
