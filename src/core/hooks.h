// A set of callbacks fired together: the building block that lets one wait
// wake on several sources (a context, a change signal, a wake signal).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tallywick {

// One callback of a set, linked into the set's list. It lives inside its
// Registration, so adding and removing a hook allocates nothing: they
// happen around every wait and every socket operation.
struct HookNode {
  HookNode* prev = nullptr;
  HookNode* next = nullptr;
  std::function<void()> fn;
};

struct HooksState;

class Hooks {
 public:
  // Removes its callback on destruction; after that the callback is neither
  // running nor ever called again.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { take(o); }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Hooks;
    void take(Registration& o);
    std::weak_ptr<HooksState> owner_;
    HookNode node_;
  };

  Hooks();
  // Callbacks run under the set's lock: keep them short, never block, and
  // never add or remove hooks of the same set from inside one.
  [[nodiscard]] Registration Add(std::function<void()> fn);
  void Fire();

 private:
  std::shared_ptr<HooksState> state_;
};

struct HooksState {
  HooksState() { head.prev = head.next = &head; }
  // Guards the list. Held while the callbacks run, which is what lets a
  // Registration promise that its callback has ended once it is removed.
  std::mutex mu;
  HookNode head;  // the list is a ring through head
};

}  // namespace tallywick
