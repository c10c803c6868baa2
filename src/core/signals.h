// Signals between tasks.
//
// WakeSignal holds at most one pending wake: sending never blocks, and a
// wake sent while one is pending is absorbed (never lost, never doubled).
//
// ChangeSignal is a generation counter: a waiter takes the current
// generation and waits until it moves, so every waiter is released by one
// Notify, including waiters that were not waiting yet when it happened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/context.h"
#include "core/hooks.h"

namespace tallywick {

inline constexpr SteadyTime kForever = SteadyTime::max();

// A one-shot latch that any number of sources may fire; lets one task wait
// for whichever of several signals comes first.
class Waiter {
 public:
  void Fire();
  // True when fired before `until` (the latch is then reset).
  bool WaitUntil(SteadyTime until);

 private:
  std::mutex mu_;  // guards fired_
  std::condition_variable cv_;
  bool fired_ = false;
};

class WakeSignal {
 public:
  void Send();
  // Takes a pending wake without waiting.
  bool TryTake();
  // Waits for a wake (and takes it), the context's end, or `until`.
  // True when a wake was taken.
  bool Wait(const Context& ctx, SteadyTime until = kForever);
  [[nodiscard]] Hooks::Registration OnSend(std::function<void()> fn) { return hooks_.Add(std::move(fn)); }

 private:
  std::mutex mu_;  // guards pending_
  bool pending_ = false;
  // Has a lock of its own; fired after mu_ is released, so a hook may take
  // the wake at once.
  Hooks hooks_;
};

class ChangeSignal {
 public:
  uint64_t Generation() const;
  void Notify();
  // Waits until the generation differs from `seen`, the context ends, or
  // `until`. True when it moved.
  bool Wait(const Context& ctx, uint64_t seen, SteadyTime until = kForever);
  [[nodiscard]] Hooks::Registration OnNotify(std::function<void()> fn) { return hooks_.Add(std::move(fn)); }

 private:
  mutable std::mutex mu_;  // guards gen_
  uint64_t gen_ = 0;
  // Has a lock of its own; fired after mu_ is released.
  Hooks hooks_;
};

}  // namespace tallywick
