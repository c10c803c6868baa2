#include "setup_page/server/peer_watch.h"

#include <vector>

namespace tallywick {
namespace {

// How soon a browser that went away is noticed.
constexpr std::chrono::milliseconds kPeerCheck{200};

}  // namespace

PeerWatch::PeerWatch() : thread_([this](std::stop_token stop) { run(stop); }) {}

PeerWatch::~PeerWatch() {
  thread_.request_stop();
  thread_.join();
}

PeerWatch::Registration PeerWatch::Watch(std::function<bool()> alive, Context ctx) const {
  if (!alive) return {};
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    entries_.emplace(id, Entry{std::move(alive), std::move(ctx)});
  }
  cv_.notify_all();
  return Registration(this, id);
}

void PeerWatch::remove(uint64_t id) const {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void PeerWatch::run(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Asleep while no request is being handled.
    if (!cv_.wait(lock, stop, [this] { return !entries_.empty(); })) break;
    cv_.wait_for(lock, stop, kPeerCheck, [] { return false; });
    std::vector<Context> gone;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Checked under the lock, so never after its handle went.
      if (!it->second.alive()) {
        gone.push_back(it->second.ctx);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    // Outside the lock: a cancel runs the context's hooks.
    for (const Context& ctx : gone) ctx.Cancel();
    lock.lock();
  }
}

}  // namespace tallywick
