#include "setup_page/server/stream_limit.h"

namespace tallywick {

std::shared_ptr<void> StreamLimit::TryTake() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->open >= state_->most) return nullptr;
    state_->open++;
  }
  auto state = state_;
  // Not null, so that a taken place tests true.
  return std::shared_ptr<void>(state.get(), [state](void*) {
    std::lock_guard lock(state->mu);
    state->open--;
  });
}

size_t StreamLimit::open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

}  // namespace tallywick
