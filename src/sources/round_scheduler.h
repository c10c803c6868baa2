// Runs the readers' rounds on a few shared threads instead of one sleeping
// thread per connection. One timer thread wakes when the next round is due
// and hands every due round to the workers, so readers with the same poll
// interval share one tick; a worker runs the rounds it is handed one after
// another. A round that blocks (a silent device waiting out its timeout)
// holds only its worker: when a due round has waited too long because every
// worker is busy, another worker is started, and the extra workers end
// again once rounds have stopped waiting for a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace tallywick {

class RoundScheduler {
 public:
  // One reader's rounds: runs a round and says when the next is due.
  using Step = std::function<SteadyTime()>;
  struct Job;

  struct Options {
    // A round may start this much before it is due, so that readers due
    // close together share one wake-up (the shortest poll interval is
    // 100 ms).
    Duration together = std::chrono::milliseconds(10);
    // How long a due round may wait for a busy worker before another
    // worker is started.
    Duration late = std::chrono::milliseconds(50);
    // Workers beyond the first end once no round has waited too long for
    // this long.
    Duration idleEnd = std::chrono::seconds(30);
  };

  RoundScheduler() : RoundScheduler(Options{}) {}
  explicit RoundScheduler(Options o) : options_(o) {}
  // Ends the threads; every job must have been removed.
  ~RoundScheduler();
  RoundScheduler(const RoundScheduler&) = delete;
  RoundScheduler& operator=(const RoundScheduler&) = delete;

  // The scheduler every reader uses.
  static RoundScheduler& Shared();

  // Adds a job whose first round is due at once.
  std::shared_ptr<Job> Add(Step step);
  // Brings the job's next round forward to now; a wake while its round runs
  // makes it run again right after.
  void Wake(Job& job);
  // Runs the job no more. Waits for a round of it that is running to end,
  // so the caller should first make that round end (cancel its context).
  void Remove(Job& job);

  // Threads working now (the timer thread not counted); for tests.
  size_t Workers() const;

 private:
  void startWorkerLocked();
  void queueLocked(Job& job);
  void tick();
  void work();

  const Options options_;
  mutable std::mutex mu_;  // guards everything below and every Job's fields
  std::condition_variable workCv_;   // work queued, or stopping
  std::condition_variable tickCv_;   // a due time moved earlier, or stopping
  std::condition_variable doneCv_;   // a round ended, or a worker ended
  std::vector<std::shared_ptr<Job>> jobs_;
  std::deque<Job*> queue_;  // due rounds, oldest first
  std::thread ticker_;
  SteadyTime tickAt_ = SteadyTime::max();  // when the timer thread wakes next
  SteadyTime lastLate_{};                  // when a due round last waited too long
  size_t workers_ = 0, idle_ = 0;
  bool stopping_ = false;
};

struct RoundScheduler::Job {
  Step step;
  SteadyTime due{};
  SteadyTime queuedAt{};
  bool queued = false;
  bool running = false;
  bool woken = false;  // woken while its round ran
  bool removed = false;
};

}  // namespace tallywick
