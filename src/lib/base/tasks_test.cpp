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

// With a bound, a flood of tasks queues for the threads there are, instead of starting a thread
// per task, and every task still runs.
TEST(TaskGroup, ABoundedGroupQueuesTasksBeyondItsThreads) {
  TaskGroup group(TaskGroup::kDefaultLinger, 2);
  Event release;
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < 8; ++i) {
    group.Go([&] {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      release.Wait(Context::Background());
      --running;
      ++ran;
    });
  }
  while (running.load() < 2) std::this_thread::yield();
  EXPECT_EQ(group.Threads(), 2u);
  release.Fire();
  group.Wait();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(group.Threads(), 2u);
}

// The end of a burst is when the last token of it goes, however the tokens overlapped.
TEST(BurstCounter, CallsDrainedEachTimeTheLastTokenGoes) {
  int drained = 0;
  BurstCounter counter([&] { ++drained; });
  auto a = counter.Hold();
  auto b = counter.Hold();
  a.reset();
  EXPECT_EQ(drained, 0);
  auto c = counter.Hold();
  b.reset();
  c.reset();
  EXPECT_EQ(drained, 1);
  counter.Hold().reset();
  EXPECT_EQ(drained, 2);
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

TEST(Gate, LetsInAtMostItsLimitAndHandsPlacesOnInOrder) {
  Gate gate(2);
  ASSERT_TRUE(gate.Enter(Context::Background()));
  ASSERT_TRUE(gate.Enter(Context::Background()));

  // A third waits until a place is left; a waiter whose context ends leaves the queue empty-handed.
  auto [gone_ctx, gone] = WithCancel(Context::Background());
  std::atomic<int> gone_outcome{-1};
  std::jthread gives_up([&, c = gone_ctx] { gone_outcome = gate.Enter(c) ? 1 : 0; });
  std::atomic<bool> in{false};
  std::jthread waits([&] { in = gate.Enter(Context::Background()); });
  gone();
  gives_up.join();
  EXPECT_EQ(gone_outcome.load(), 0);
  EXPECT_FALSE(in.load()) << "both places are still held";
  gate.Leave();
  waits.join();
  EXPECT_TRUE(in.load());

  // Every place is held again: a context that has ended gets none at once.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  EXPECT_FALSE(gate.Enter(ended));
  gate.Leave();
  gate.Leave();
  EXPECT_TRUE(gate.Enter(ended)) << "a free place needs no wait";
  gate.Leave();

  // TryEnter takes a free place or none, without waiting.
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_TRUE(gate.TryEnter());
  EXPECT_FALSE(gate.TryEnter());
  gate.Leave();
  EXPECT_TRUE(gate.TryEnter());
  gate.Leave();
  gate.Leave();
}

}  // namespace
}  // namespace keldra
