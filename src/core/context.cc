/*
 * Implements Context over a shared State per context holding a mutex, a condition variable, a
 * canceled flag, an optional deadline, weak references to its children and cancel hooks.
 * Cancelling marks the state, wakes sleepers, fires hooks once, then cancels live children after
 * the lock is released. Deadlines fire nothing; Err and the sleeps compare them with the clock
 * when called.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tallywick {

struct Context::State {
  // Guards canceled, deadline and children. Never held while a child's
  // lock is taken or a hook runs, so a tree of contexts cannot deadlock.
  std::mutex mu;
  std::condition_variable cv;  // signalled once, when canceled turns true
  bool canceled = false;
  std::optional<SteadyTime> deadline;  // written only while the context is being made
  std::vector<std::weak_ptr<State>> children;
  Hooks on_cancel;  // has a lock of its own
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s) {
  // Children are taken out under the lock and cancelled after it, so this mutex is not held while
  // a child's is taken.
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    // A second Cancel stops here, so hooks fire once.
    if (s->canceled) return;
    s->canceled = true;
    children.swap(s->children);
  }
  s->cv.notify_all();
  s->on_cancel.Fire();
  for (auto& w : children) {
    // Children already destroyed are skipped.
    if (auto c = w.lock()) CancelState(c);
  }
}

}  // namespace

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  bool parent_canceled;
  {
    std::lock_guard lock(s_->mu);
    // The child starts with the parent's deadline, so WithDeadline can only tighten it.
    child->deadline = s_->deadline;
    parent_canceled = s_->canceled;
    if (!parent_canceled) {
      // Dead children are pruned on each add so the list does not keep growing.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // A child of a cancelled parent starts cancelled and is not registered.
  if (parent_canceled) child->canceled = true;
  return Context(child);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = WithCancel();
  std::lock_guard lock(c.s_->mu);
  // A later deadline is ignored: a parent at 10 s with 20 s requested stays at 10 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

void Context::Cancel() const { CancelState(s_); }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  if (s_->canceled) return ErrCanceled();
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline) {
    return ErrDeadlineExceeded();
  }
  return {};
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

bool Context::SleepUntil(SteadyTime until) const {
  std::unique_lock lock(s_->mu);
  SteadyTime limit = until;
  if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
  // The predicate ends the wait on cancel and absorbs spurious wakeups.
  s_->cv.wait_until(lock, limit, [&] { return s_->canceled; });
  if (s_->canceled) return false;
  // False when the deadline came before `until`.
  return !(s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline);
}

bool Context::SleepFor(Duration d) const {
  return SleepUntil(std::chrono::steady_clock::now() + d);
}

Hooks::Registration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    // Adding under the lock means a cancel cannot fall between the check and the add; otherwise fn
    // runs at once with an empty registration.
    if (!s_->canceled) return s_->on_cancel.Add(std::move(fn));
  }
  fn();
  return {};
}

}  // namespace tallywick
