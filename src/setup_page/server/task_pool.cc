/*
 * Runs httplib's request tasks on threads that start only when queued work outnumbers idle
 * workers, up to most_, and end after idleFor_ without a job. Every field is read and written
 * under mu_. A finished worker stays in workers_ with done set until the next enqueue or shutdown
 * joins it.
 */
#include "setup_page/server/task_pool.h"

namespace tallywick {

OnDemandPool::OnDemandPool(size_t most, std::chrono::milliseconds idleFor) : most_(most), idleFor_(idleFor) {}

OnDemandPool::~OnDemandPool() { shutdown(); }

void OnDemandPool::enqueue(std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    reapLocked(finished);
    jobs_.push_back(std::move(fn));
    // With 2 idle workers and 3 queued jobs, one more thread starts if fewer than most_ exist.
    if (idle_ < jobs_.size() && workers_.size() < most_) {
      Worker& w = workers_.emplace_back();
      w.thread = std::thread([this, self = &w] { work(self); });
    }
  }
  cv_.notify_one();
  for (Worker& w : finished) w.thread.join();  // they have left their loops already
}

void OnDemandPool::reapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

void OnDemandPool::work(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    // got is false only on timeout with no job and no stop. Even when stopping, a job still queued
    // is taken first, so shutdown drains the queue.
    const bool got = cv_.wait_for(lock, idleFor_, [&] { return stopping_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) {
      if (stopping_ || !got) break;  // stopped, or idle long enough to end
      continue;
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
  self->done = true;
}

void OnDemandPool::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(workers_);
  }
  cv_.notify_all();
  for (Worker& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t OnDemandPool::threads() const {
  std::lock_guard lock(mu_);
  size_t running = 0;
  for (const Worker& w : workers_) running += w.done ? 0 : 1;
  return running;
}

}  // namespace tallywick
