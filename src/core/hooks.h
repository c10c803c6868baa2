// A set of callbacks fired together: the building block that lets one wait
// wake on several sources (a context, a change signal, a wake signal).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tallywick {

class Hooks {
 public:
  // Removes its callback on destruction; after that the callback is neither
  // running nor ever called again.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Hooks;
    std::weak_ptr<struct HooksState> owner_;
    uint64_t id_ = 0;
  };

  Hooks();
  // Callbacks run under the set's lock: keep them short, never block, and
  // never add or remove hooks of the same set from inside one.
  [[nodiscard]] Registration Add(std::function<void()> fn);
  void Fire();

 private:
  std::shared_ptr<struct HooksState> state_;
};

struct HooksState {
  // Guards next and fns. Held while the callbacks run, which is what lets a
  // Registration promise that its callback has ended once it is removed.
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> fns;
};

}  // namespace tallywick
