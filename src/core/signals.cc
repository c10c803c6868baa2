/*
 * Implements the latch and the two signals. A sender changes its own state under its mutex,
 * releases it, and then fires its hooks. Each Wait registers a send hook and a cancel callback
 * that fire a private Waiter, then loops re-checking its condition before every sleep. A send that
 * lands between the check and the sleep leaves the latch set, so the next WaitUntil returns at
 * once.
 */
#include "core/signals.h"

namespace tallywick {

void Waiter::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Waiter::WaitUntil(SteadyTime until) {
  std::unique_lock lock(mu_);
  // kForever waits with no time limit; any other value waits until that moment.
  if (until == kForever) {
    cv_.wait(lock, [&] { return fired_; });
  } else {
    cv_.wait_until(lock, until, [&] { return fired_; });
  }
  bool fired = fired_;
  // Resetting lets the same Waiter be slept on again in the caller's loop.
  fired_ = false;
  return fired;
}

void WakeSignal::Send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  hooks_.Fire();
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool WakeSignal::Wait(const Context& ctx, SteadyTime until) {
  Waiter w;
  auto on_send = OnSend([&] { w.Fire(); });
  auto on_cancel = ctx.OnCancel([&] { w.Fire(); });
  // The effective limit is the earlier of `until` and the context's deadline.
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  for (;;) {
    if (TryTake()) return true;
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) return false;
    w.WaitUntil(until);
  }
}

uint64_t ChangeSignal::Generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void ChangeSignal::Notify() {
  {
    std::lock_guard lock(mu_);
    gen_++;
  }
  hooks_.Fire();
}

bool ChangeSignal::Wait(const Context& ctx, uint64_t seen, SteadyTime until) {
  Waiter w;
  auto on_notify = OnNotify([&] { w.Fire(); });
  auto on_cancel = ctx.OnCancel([&] { w.Fire(); });
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  for (;;) {
    if (Generation() != seen) return true;
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) return false;
    w.WaitUntil(until);
  }
}

}  // namespace tallywick
