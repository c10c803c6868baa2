/*
 * Keeps each callback set as an intrusive ring of HookNodes in a shared HooksState, with each node
 * embedded in its Registration. Add links a node at the tail, Fire walks the ring, and moving or
 * resetting a Registration relinks or unlinks its node, all under the state's one mutex. A weak
 * owner pointer lets a Registration outlive its set.
 */
#include "core/hooks.h"

namespace tallywick {
namespace {

// Inserting before head puts n at the tail, so Fire calls the callbacks in the order they were
// added.
void Link(HookNode& head, HookNode& n) {
  n.prev = head.prev;
  n.next = &head;
  head.prev->next = &n;
  head.prev = &n;
}

void Unlink(HookNode& n) {
  n.prev->next = n.next;
  n.next->prev = n.prev;
  n.prev = n.next = nullptr;
}

}  // namespace

Hooks::Hooks() : state_(std::make_shared<HooksState>()) {}

Hooks::Registration Hooks::Add(std::function<void()> fn) {
  Registration r;
  r.node_.fn = std::move(fn);
  r.owner_ = state_;
  {
    std::lock_guard lock(state_->mu);
    Link(state_->head, r.node_);
  }
  return r;  // a move, if the compiler makes one, relinks under the lock
}

void Hooks::Fire() {
  std::lock_guard lock(state_->mu);
  for (HookNode* n = state_->head.next; n != &state_->head; n = n->next) n->fn();
}

void Hooks::Registration::take(Registration& o) {
  auto s = o.owner_.lock();
  if (!s) {
    o.owner_.reset();
    return;
  }
  std::lock_guard lock(s->mu);
  // Take o's place in the list, so the order of the callbacks is kept.
  node_.prev = o.node_.prev;
  node_.next = o.node_.next;
  node_.prev->next = &node_;
  node_.next->prev = &node_;
  o.node_.prev = o.node_.next = nullptr;
  node_.fn = std::move(o.node_.fn);
  owner_ = std::move(o.owner_);
}

Hooks::Registration& Hooks::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    take(o);
  }
  return *this;
}

void Hooks::Registration::Reset() {
  if (auto s = owner_.lock()) {
    std::lock_guard lock(s->mu);
    // A node that was moved from or already unlinked has a null next, so a second Reset leaves the
    // list alone.
    if (node_.next) Unlink(node_);
  }
  owner_.reset();
  node_.fn = nullptr;
}

}  // namespace tallywick
