#include "sources/round_scheduler.h"

#include <algorithm>

namespace tallywick {

RoundScheduler& RoundScheduler::Shared() {
  static RoundScheduler* shared = new RoundScheduler();  // never ends: readers may stop during exit
  return *shared;
}

RoundScheduler::~RoundScheduler() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  workCv_.notify_all();
  tickCv_.notify_all();
  std::thread ticker = std::move(ticker_);
  lock.unlock();
  if (ticker.joinable()) ticker.join();
  lock.lock();
  doneCv_.wait(lock, [&] { return workers_ == 0; });
}

size_t RoundScheduler::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

std::shared_ptr<RoundScheduler::Job> RoundScheduler::Add(Step step) {
  auto job = std::make_shared<Job>();
  job->step = std::move(step);
  std::lock_guard lock(mu_);
  if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
  jobs_.push_back(job);
  job->due = std::chrono::steady_clock::now();
  queueLocked(*job);
  return job;
}

void RoundScheduler::Wake(Job& job) {
  std::lock_guard lock(mu_);
  if (job.removed || job.queued) return;
  if (job.running) {
    job.woken = true;
    return;
  }
  job.due = std::chrono::steady_clock::now();
  queueLocked(job);
}

void RoundScheduler::Remove(Job& job) {
  std::unique_lock lock(mu_);
  job.removed = true;
  if (job.queued) {
    std::erase(queue_, &job);
    job.queued = false;
  }
  doneCv_.wait(lock, [&] { return !job.running; });
  std::erase_if(jobs_, [&](const std::shared_ptr<Job>& j) { return j.get() == &job; });
}

void RoundScheduler::queueLocked(Job& job) {
  job.queued = true;
  job.queuedAt = std::chrono::steady_clock::now();
  queue_.push_back(&job);
  if (idle_ > 0) {
    // A woken worker runs the whole queue: one wake for a burst.
    if (queue_.size() == 1) workCv_.notify_one();
  } else if (workers_ == 0) {
    startWorkerLocked();
  } else if (tickAt_ > job.queuedAt + options_.late) {
    // Every worker is busy: the timer thread checks on this round in time.
    tickCv_.notify_one();
  }
}

void RoundScheduler::startWorkerLocked() {
  workers_++;
  std::thread([this] { work(); }).detach();  // counted in workers_; the destructor waits for them
}

void RoundScheduler::tick() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime next = SteadyTime::max();
    for (const auto& job : jobs_) {
      if (job->running || job->queued || job->removed) continue;
      if (job->due <= now + options_.together) {
        queueLocked(*job);
      } else {
        next = std::min(next, job->due);
      }
    }
    if (!queue_.empty()) {
      // The oldest due round has waited too long and nobody is free to run
      // it: one more worker. Never more workers than rounds.
      if (now - queue_.front()->queuedAt >= options_.late) {
        lastLate_ = now;
        if (idle_ > 0) {
          workCv_.notify_one();
        } else if (workers_ < jobs_.size()) {
          startWorkerLocked();
        }
      }
      next = std::min(next, std::max(now, queue_.front()->queuedAt) + options_.late);
    }
    tickAt_ = next;
    if (next == SteadyTime::max()) {
      tickCv_.wait(lock);  // a wait until the end of time may overflow
    } else {
      tickCv_.wait_until(lock, next);
    }
  }
}

void RoundScheduler::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (queue_.empty()) {
      // Workers beyond the first end once rounds have stopped waiting for
      // one for a while.
      if (workers_ > 1 && std::chrono::steady_clock::now() - lastLate_ >= options_.idleEnd) break;
      idle_++;
      workCv_.wait_for(lock, options_.idleEnd, [&] { return stopping_ || !queue_.empty(); });
      idle_--;
      continue;
    }
    Job& job = *queue_.front();
    queue_.pop_front();
    job.queued = false;
    job.running = true;
    lock.unlock();
    const SteadyTime due = job.step();
    lock.lock();
    job.running = false;
    if (job.removed) {
      doneCv_.notify_all();
      continue;
    }
    job.due = job.woken ? std::chrono::steady_clock::now() : due;
    job.woken = false;
    if (job.due <= std::chrono::steady_clock::now()) {
      queueLocked(job);
    } else if (job.due < tickAt_) {
      tickCv_.notify_one();
    }
  }
  workers_--;
  doneCv_.notify_all();
}

}  // namespace tallywick
