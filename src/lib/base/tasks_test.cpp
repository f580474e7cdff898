#include "lib/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace keldra {
namespace {

TEST(Event, FireWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Event ev;
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (ev.Wait(Context::Background())) ++woke;
    });
  }
  ev.Fire();
  waiters.clear();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(ev.Fired());
  EXPECT_TRUE(ev.Wait(Context::Background()));
}

TEST(Event, EndOfTheWaitersContextEndsOnlyItsOwnWait) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> outcome{-1};
  std::jthread canceled_waiter([&, c = ctx] { outcome = ev.Wait(c) ? 1 : 0; });
  std::atomic<bool> other_fired{false};
  std::jthread other_waiter([&] { other_fired = ev.Wait(Context::Background()); });
  cancel();
  canceled_waiter.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(ev.Fired());
  ev.Fire();
  other_waiter.join();
  EXPECT_TRUE(other_fired.load());
}

TEST(Event, DeadlineEndsTheWait) {
  Event ev;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(ev.Wait(ctx));
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
}

TEST(TaskGroup, DestructionWaitsForEveryTaskAndFinishedOnesAreReaped) {
  std::atomic<int> ran{0};
  Event release;
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Go([&] {
        release.Wait(Context::Background());
        ++ran;
      });
    }
    group.Go([&] { ++ran; });
    release.Fire();
  }
  EXPECT_EQ(ran.load(), 4);

  TaskGroup group;
  for (int i = 0; i < 50; ++i) group.Go([&] { ++ran; });
  group.Wait();
  EXPECT_EQ(ran.load(), 54);
}

TEST(TickLoop, ATriggerRunsACycleAndStopCancelsTheRunningOne) {
  Event ran, stopped;
  std::atomic<int> cycles = 0;
  TickLoop loop;
  loop.Start(std::chrono::hours(1), false, [&](const Context& ctx) {
    ++cycles;
    ran.Fire();
    ctx.Wait();  // returns only when Stop cancels the cycle
    stopped.Fire();
  });
  loop.Trigger();
  loop.Trigger();  // absorbed by the one already waiting
  ASSERT_TRUE(ran.Wait(Context::Background()));
  loop.Stop();
  EXPECT_TRUE(stopped.Fired());
  EXPECT_EQ(cycles, 1);
}

}  // namespace
}  // namespace keldra
