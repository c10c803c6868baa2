// The setup page's request threads: started when requests come, up to a
// limit, and ended again after a while without work. An agent whose page
// nobody has open keeps no idle handler threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tallywick {

class OnDemandPool : public httplib::TaskQueue {
 public:
  OnDemandPool(size_t most, std::chrono::milliseconds idleFor);
  ~OnDemandPool() override;

  // Never blocks: work waits in line while every thread is busy.
  void enqueue(std::function<void()> fn) override;
  // Runs the work already queued, then ends and joins every thread.
  void shutdown() override;

  size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // the thread has left its loop and may be joined
  };

  void work(Worker* self);
  void reapLocked(std::list<Worker>& finished);

  const size_t most_;
  const std::chrono::milliseconds idleFor_;
  // Guards everything below.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;  // a list: a worker keeps its address while others come and go
  size_t idle_ = 0;            // workers waiting for work
  bool stopping_ = false;
};

}  // namespace tallywick
