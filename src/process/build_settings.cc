/*
 * Gives the default service address fixed when the agent is built.
 */
#include "process/build_settings.h"

namespace tallywick {

const char* DefaultServer() { return TALLYWICK_DEFAULT_SERVER; }

}  // namespace tallywick
