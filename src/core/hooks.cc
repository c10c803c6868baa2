#include "core/hooks.h"

namespace tallywick {

Hooks::Hooks() : state_(std::make_shared<HooksState>()) {}

Hooks::Registration Hooks::Add(std::function<void()> fn) {
  Registration r;
  std::lock_guard lock(state_->mu);
  r.owner_ = state_;
  r.id_ = state_->next++;
  state_->fns.emplace(r.id_, std::move(fn));
  return r;
}

void Hooks::Fire() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, fn] : state_->fns) fn();
}

Hooks::Registration& Hooks::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
  }
  return *this;
}

void Hooks::Registration::Reset() {
  if (auto s = owner_.lock()) {
    std::lock_guard lock(s->mu);
    s->fns.erase(id_);
  }
  owner_.reset();
}

}  // namespace tallywick
