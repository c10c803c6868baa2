#include "platform/service_manager.h"

namespace tallywick::platform {

// A systemd unit will come here; until then the agent runs in a window or
// under a unit the administrator writes.
bool HasServiceManager() { return false; }

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return Error::New("this build has no service manager to install into");
}

Error RunAsService(const std::string& /*name*/, const ServiceMain& /*main*/) {
  return Error::New("this build has no service dispatcher");
}

}  // namespace tallywick::platform
