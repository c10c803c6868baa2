// The command line: one optional argument picks the command.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "process/daily_log.h"
#include "process/settings.h"

namespace tallywick {

// Runs the command named by args (without the program name) and gives the
// process's exit status: 0 done, 1 failed, 2 usage error.
int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The usage text for the settings file at config_path.
std::string usage(const std::string& config_path);

// The default command: settings, log, then run until stopped.
int runCommand();

// Writes the four start-up lines about the settings in force.
void logSettings(const Settings& s);

// Brings the agent and its setup page up and serves until `stop` ends or
// something fails. `log` may be null.
Error run(const Context& stop, DailyLog* log, const Settings& s);

}  // namespace tallywick
