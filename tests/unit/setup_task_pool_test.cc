// The setup page's request threads: none while nobody asks, never more than
// the limit, and gone again after a while without work.
#include "setup_page/server/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/context.h"

namespace tallywick {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1000 && !f(); i++) std::this_thread::sleep_for(5ms);
  return f();
}

TEST(OnDemandPool, GrowsWithWorkUpToItsLimitAndShrinksWhenIdle) {
  OnDemandPool pool(3, 100ms);
  EXPECT_EQ(pool.threads(), 0u) << "no work, no threads";

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 5; i++) {
    pool.enqueue([&] {
      running++;
      gate.wait();
      done++;
    });
  }
  ASSERT_TRUE(Eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3u) << "the limit holds; the rest wait in line";
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 0; })) << "idle threads end";

  // Work after that starts a thread again.
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(OnDemandPool, ShutdownRunsWhatIsQueuedAndJoins) {
  std::atomic<int> done{0};
  {
    OnDemandPool pool(1, 1h);
    for (int i = 0; i < 4; i++) {
      pool.enqueue([&] {
        std::this_thread::sleep_for(10ms);
        done++;
      });
    }
    pool.shutdown();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(pool.threads(), 0u);
  }
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace tallywick
