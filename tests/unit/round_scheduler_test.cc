#include "sources/round_scheduler.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tallywick {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 seconds for `done`.
template <class Pred>
bool Eventually(Pred done) {
  const SteadyTime until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

SteadyTime In(Duration d) { return std::chrono::steady_clock::now() + d; }

TEST(RoundScheduler, QuickRoundsShareOneWorker) {
  RoundScheduler s;
  std::atomic<int> a = 0, b = 0;
  auto ja = s.Add([&] {
    a++;
    return In(5ms);
  });
  auto jb = s.Add([&] {
    b++;
    return In(5ms);
  });
  ASSERT_TRUE(Eventually([&] { return a >= 20 && b >= 20; }));
  EXPECT_EQ(s.Workers(), 1u);
  s.Remove(*ja);
  s.Remove(*jb);
  const int after = a.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.load(), after) << "a removed job never runs again";
}

// A round stuck on a silent device holds its worker only: the others go on
// on a worker started for them, which ends once it has been idle a while.
TEST(RoundScheduler, ABlockedRoundDoesNotHoldTheOthers) {
  RoundScheduler s({.late = 5ms, .idleEnd = 50ms});
  std::atomic<bool> release = false, blocking = false;
  std::atomic<int> quick = 0;
  auto stuck = s.Add([&] {
    blocking = true;
    while (!release) std::this_thread::sleep_for(1ms);
    blocking = false;
    return SteadyTime::max();  // until woken
  });
  ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
  auto other = s.Add([&] {
    quick++;
    return In(2ms);
  });
  EXPECT_TRUE(Eventually([&] { return quick >= 20; })) << "the other job ran beside the blocked one";
  EXPECT_GE(s.Workers(), 2u);
  release = true;
  EXPECT_TRUE(Eventually([&] { return s.Workers() == 1; })) << "the extra worker ends when idle";
  const int before = quick.load();
  EXPECT_TRUE(Eventually([&] { return quick > before + 5; })) << "the one worker left runs everything";
  s.Remove(*other);
  s.Remove(*stuck);
}

TEST(RoundScheduler, AWakeDuringARoundRunsItAgainAndRemoveWaitsForTheRound) {
  RoundScheduler s;
  std::atomic<int> runs = 0;
  std::atomic<bool> inRound = false, release = false;
  auto job = s.Add([&] {
    runs++;
    inRound = true;
    while (!release) std::this_thread::sleep_for(1ms);
    inRound = false;
    return SteadyTime::max();
  });
  ASSERT_TRUE(Eventually([&] { return inRound.load(); }));
  s.Wake(*job);
  s.Wake(*job);  // absorbed: one more round, not two
  release = true;
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 2);

  // A job left without a due time runs again only when woken.
  release = false;
  s.Wake(*job);
  ASSERT_TRUE(Eventually([&] { return inRound.load(); }));
  std::atomic<bool> removed = false;
  std::thread remover([&] {
    s.Remove(*job);
    removed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removed) << "Remove waits for the round in flight";
  release = true;
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(inRound);
  s.Wake(*job);  // a removed job ignores wakes
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace tallywick
