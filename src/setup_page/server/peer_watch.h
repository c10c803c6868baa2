// Ends the context of a request whose browser went away, so that work done
// for the page (a pairing request, an unpairing, a device read) stops with
// it instead of running on for nobody.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/context.h"

namespace tallywick {

class PeerWatch {
 public:
  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Ends the watch of one request when it goes.
  class Registration {
   public:
    Registration() = default;
    Registration(const PeerWatch* owner, uint64_t id) : owner_(owner), id_(id) {}
    Registration(Registration&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (owner_) owner_->remove(id_);
    }

   private:
    const PeerWatch* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  // Until the registration goes: once alive() is false, ctx is cancelled.
  // alive is called from the watch's own thread, never after the
  // registration has gone. An empty alive watches nothing.
  [[nodiscard]] Registration Watch(std::function<bool()> alive, Context ctx) const;

 private:
  struct Entry {
    std::function<bool()> alive;
    Context ctx;
  };
  void run(std::stop_token stop) const;
  void remove(uint64_t id) const;

  mutable std::mutex mu_;  // guards entries_ and next_
  mutable std::condition_variable_any cv_;
  mutable std::map<uint64_t, Entry> entries_;
  mutable uint64_t next_ = 1;
  std::jthread thread_;
};

}  // namespace tallywick
