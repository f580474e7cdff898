#include "lib/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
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

// Work that recurs (a collection cycle) must not create a thread per task: a wave of tasks after
// the first runs on the threads the first wave left parked.
TEST(TaskGroup, LaterWavesReuseTheParkedThreads) {
  TaskGroup group;
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int wave = 0; wave < 20; ++wave) {
    Event release;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
      group.Go([&] {
        {
          std::lock_guard lock(mu);
          seen.insert(std::this_thread::get_id());
        }
        ++started;
        release.Wait(Context::Background());
      });
    }
    // All three run at once: none of them waits for a free thread.
    while (started.load() < 3) std::this_thread::yield();
    release.Fire();
    group.Wait();
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(group.Threads(), 3u);
}

TEST(TaskGroup, ParkedThreadsEndAfterTheirLingerAndTheGroupStillWorks) {
  TaskGroup group(std::chrono::milliseconds(1));
  std::atomic<int> ran{0};
  group.Go([&] { ++ran; });
  group.Wait();
  while (group.Threads() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  group.Go([&] { ++ran; });
  group.Wait();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace keldra
