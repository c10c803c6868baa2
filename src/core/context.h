// Context: cancellation and an optional deadline shared by a tree of work.
// Cancelling a context cancels its children; a child's deadline is never
// later than its parent's. Blocking I/O registers an abort hook (OnCancel)
// to close its socket when the context is cancelled, and bounds its own
// waits by Deadline().
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/hooks.h"

namespace tallywick {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The errors a done context gives, comparable with Error::Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled with this one or by its own Cancel.
  Context WithCancel() const;
  // A child that is also done at the deadline (or this one's, if earlier).
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration d) const;

  void Cancel() const;
  bool Done() const;
  // Success while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Waits until the context is done or `until` passes. Returns true when
  // the time passed with the context still running (a plain sleep).
  bool SleepUntil(SteadyTime until) const;
  bool SleepFor(Duration d) const;

  // Calls fn once when the context is cancelled (or at once if it already
  // is). Deadlines do not fire hooks; they are enforced by the waits.
  [[nodiscard]] Hooks::Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tallywick
