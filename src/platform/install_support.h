// What installing the agent as a program and a service needs from the
// system, beside the data folder's files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tallywick::platform {

// The value of an environment variable as UTF-8 text; "" when unset.
std::string Getenv(const std::string& name);

// Creates a folder and its parents that every account may read and only the
// owner may change, such as the folder of an installed program.
Error MakeSharedDirs(const std::string& dir);

// Creates or truncates `path` and writes `data`, for files every account
// may read, such as an installed program. Gives the close error.
Error WriteSharedFile(const std::string& path, std::string_view data);

// Creates or truncates `path` and writes `data`, for an installed program
// that every account may read and run. Gives the close error.
Error WriteProgramFile(const std::string& path, std::string_view data);

// Moves `from` to `to`, replacing a file already there.
Error RenameFile(const std::string& from, const std::string& to);

// The full path of the running executable.
Result<std::string> ExecutablePath();

// `path` made absolute against the current folder; not resolved further.
Result<std::string> AbsolutePath(const std::string& path);

// Opens `url` in the user's default browser without waiting for it.
Error OpenInBrowser(const std::string& url);

// Where "install" puts the agent: the folder, and the executable's name in it.
std::string InstalledFolder();
std::string InstalledExecutableName();

// The folder of the all-users Start menu; "" where there is none.
std::string StartMenuFolder();

}  // namespace tallywick::platform
