/*
 * Checks the core signalling types. Context cancellation and deadlines pass from parent to child
 * and wake sleeping waiters. Cancel hooks run once and stop when their registration goes, and
 * Hooks registrations stay valid when moved. WakeSignal holds at most one pending wake,
 * ChangeSignal releases waiters by generation, and Waiter wakes on whichever hooked source fires
 * first.
 */
#include "core/signals.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tallywick {
namespace {

using namespace std::chrono_literals;

// A deadline d from now on the steady clock, used as the end of a wait.
SteadyTime Soon(Duration d) { return std::chrono::steady_clock::now() + d; }

TEST(Context, CancelReachesChildrenAndWaiters) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // The grandchild's own one-hour timeout does not shield it from the root's cancel.
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());

  std::atomic<bool> woke{false};
  std::thread t([&] {
    // An endless sleep can only end through the cancel, so the join shows the cancel reached the
    // grandchild.
    grandchild.SleepUntil(kForever);
    woke = true;
  });
  root.Cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  // A child made after the cancel is born cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(Context, DeadlinesNeverOutliveTheParent) {
  Context parent = Context::Background().WithTimeout(50ms);
  // Asking for one hour under a 50 ms parent still gives the parent's deadline.
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  // A wait ended by the deadline returns false, and Err reports the deadline, not a cancel.
  EXPECT_FALSE(child.SleepUntil(kForever)) << "the deadline ends the wait";
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(child.Err().Is(ErrCanceled()));
}

TEST(Context, SleepReturnsTrueWhenTheTimePasses) {
  Context c = Context::Background().WithCancel();
  EXPECT_TRUE(c.SleepFor(5ms));
  c.Cancel();
  // A cancelled context ends a one-hour sleep at once, with false.
  EXPECT_FALSE(c.SleepFor(1h));
}

TEST(Context, CancelHooksRunOnceAndNotAfterRemoval) {
  Context c = Context::Background().WithCancel();
  int fired = 0, removed = 0;
  auto keep = c.OnCancel([&] { fired++; });
  {
    // This registration is destroyed at the end of the block, which removes its hook before the
    // cancel.
    auto gone = c.OnCancel([&] { removed++; });
  }
  c.Cancel();
  // A second cancel does not run the hooks again.
  c.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto r = c.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1) << "a hook added after the cancel runs at once";
}

TEST(Hooks, MovedRegistrationsKeepTheirPlaceAndRemoveCleanly) {
  std::string order;
  std::vector<Hooks::Registration> regs;
  {
    Hooks hooks;
    // Growing the vector moves every registration made so far.
    for (char c = 'a'; c <= 'h'; c++) regs.push_back(hooks.Add([&order, c] { order += c; }));
    hooks.Fire();
    EXPECT_EQ(order, "abcdefgh");

    regs[2].Reset();
    // The move assignment first drops f's hook, then takes over g's.
    regs[5] = std::move(regs[6]);  // drops f's hook; g's hook is kept in g's place
    Hooks::Registration moved = std::move(regs[0]);
    regs[0].Reset();  // a moved-from registration owns nothing
    order.clear();
    hooks.Fire();
    // c was reset and f dropped; a still runs through moved, so the order is abdegh.
    EXPECT_EQ(order, "abdegh");

    // Assigning an empty registration drops a's hook.
    moved = Hooks::Registration();
    order.clear();
    hooks.Fire();
    EXPECT_EQ(order, "bdegh");
  }
  // The set is gone: removing what is left touches nothing.
  regs.clear();
}

TEST(WakeSignal, HoldsOnePendingWake) {
  WakeSignal w;
  Context c = Context::Background();
  w.Send();
  w.Send();  // absorbed
  // The pending wake is taken once; the second wait finds nothing and times out.
  EXPECT_TRUE(w.Wait(c, Soon(1s)));
  EXPECT_FALSE(w.Wait(c, Soon(10ms))) << "two sends make one wake";
}

TEST(WakeSignal, WaitEndsOnCancel) {
  WakeSignal w;
  Context c = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  EXPECT_FALSE(w.Wait(c));
  t.join();
}

// A sender racing with a waiter that takes and re-waits must never lose a
// wake: after every send there is a take.
TEST(WakeSignal, NoLostWakeUnderRace) {
  WakeSignal w;
  Context c = Context::Background();
  constexpr int kRounds = 2000;
  std::atomic<int> acknowledged{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; i++) {
      ASSERT_TRUE(w.Wait(c, Soon(10s))) << "lost wake in round " << i;
      acknowledged.store(i + 1);
    }
  });
  for (int i = 0; i < kRounds; i++) {
    w.Send();
    while (acknowledged.load() < i + 1) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(acknowledged.load(), kRounds);
}

TEST(ChangeSignal, ReleasesEveryWaiterAtOnce) {
  ChangeSignal s;
  Context c = Context::Background();
  uint64_t seen = s.Generation();
  constexpr int kWaiters = 8;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      // Every waiter passes the generation read before Notify, so a single Notify wakes all eight.
      if (s.Wait(c, seen, Soon(10s))) released++;
    });
  }
  s.Notify();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

TEST(ChangeSignal, AChangeBeforeTheWaitIsNotMissed) {
  ChangeSignal s;
  Context c = Context::Background();
  uint64_t seen = s.Generation();
  s.Notify();
  // The Notify came before the wait, but the generation has already moved past seen, so the wait
  // returns true at once.
  EXPECT_TRUE(s.Wait(c, seen, Soon(10ms)));
  EXPECT_FALSE(s.Wait(c, s.Generation(), Soon(10ms)));
}

TEST(Waiter, WakesOnWhicheverSourceComesFirst) {
  ChangeSignal a;
  WakeSignal b;
  Waiter w;
  auto ra = a.OnNotify([&] { w.Fire(); });
  auto rb = b.OnSend([&] { w.Fire(); });
  std::thread t([&] { b.Send(); });
  EXPECT_TRUE(w.WaitUntil(Soon(10s)));
  t.join();
  // Firing the Waiter does not take the wake, so it is still pending here.
  EXPECT_TRUE(b.TryTake());
  // The Waiter's one firing was used by the first wait, so this one times out.
  EXPECT_FALSE(w.WaitUntil(Soon(5ms)));
}

}  // namespace
}  // namespace tallywick
