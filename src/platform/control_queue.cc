#include "platform/service_manager.h"

namespace tallywick::platform {

void ControlQueue::Push(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(c);
  }
  cv_.notify_all();
}

std::optional<ServiceControl> ControlQueue::Take(const Context& done) {
  // The hook takes the lock so that a cancel cannot slip in between the
  // check below and the wait.
  auto hook = done.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || done.Done(); });
  if (pending_.empty()) return std::nullopt;
  ServiceControl c = pending_.front();
  pending_.pop_front();
  return c;
}

}  // namespace tallywick::platform
