#pragma once

namespace tallywick {

// The service address used when the settings file names none (a build
// setting).
const char* DefaultServer();

}  // namespace tallywick
