#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/context.h"

namespace keldra {

// A one-shot signal that any number of threads wait for, each for no longer than its own
// context allows. Whatever the firing thread wrote before Fire is visible to a waiter that saw
// it fired.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes every waiter; later calls do nothing.
  void Fire();
  bool Fired() const;
  // Blocks until Fire or the end of ctx, whichever comes first; true when fired (also when both
  // happened).
  bool Wait(const Context& ctx);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<const Canceler*> waiters_;  // guarded by mu_
};

// Lets at most `limit` holders in at once; the others wait, in the order they came, for as long as
// their own context allows. Work that is heavy in memory and CPU (a day of samples read and
// encoded) goes through one, so that a flood of it queues instead of multiplying its peak.
class Gate {
 public:
  explicit Gate(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // True once let in; false when ctx ended first (nothing is held then).
  bool Enter(const Context& ctx);
  // True when let in without waiting: a place is free and nobody waits ahead.
  bool TryEnter();
  // Gives the place to the first waiter, if any. Once per successful Enter or TryEnter.
  void Leave();

 private:
  bool TryEnterLocked();
  struct Waiter {
    const Canceler* wake;
    bool admitted = false;
  };
  const std::size_t limit_;
  std::mutex mu_;
  std::size_t inside_ = 0;      // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_
};

// Counts work in flight and calls `drained` each time the count falls back to zero, on the thread
// that let go of the last token: the end of a burst.
class BurstCounter {
 public:
  explicit BurstCounter(std::function<void()> drained) : drained_(std::move(drained)) {}
  BurstCounter(const BurstCounter&) = delete;
  BurstCounter& operator=(const BurstCounter&) = delete;

  // A token to hold for as long as one piece of work is in flight. The counter must outlive it.
  std::shared_ptr<void> Hold();
  // Tokens held now.
  std::size_t InFlight() const { return in_flight_.load(); }

 private:
  std::function<void()> drained_;
  std::atomic<std::size_t> in_flight_{0};
};

// Threads for work that must not hold up the code that starts it. Each task starts at once on a
// thread of its own: a parked thread of the group when one is free, else a new one. A thread
// that finished its task waits for the next one for up to `linger` and then ends, so work that
// recurs (a collection cycle every few seconds) reuses its threads instead of creating and
// joining them each time. The group waits for every task when it is destroyed, so nothing a
// task uses may be destroyed before the group.
class TaskGroup {
 public:
  static constexpr std::chrono::seconds kDefaultLinger{120};

  // With max_threads, tasks beyond that many at once wait in order for a thread to come free,
  // so that a flood of work queues instead of multiplying threads.
  explicit TaskGroup(std::chrono::nanoseconds linger = kDefaultLinger, std::size_t max_threads = 0)
      : linger_(linger), max_threads_(max_threads) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Go(std::function<void()> fn);
  // Waits until every task started so far has ended. Must not be called from one of the
  // group's own tasks.
  void Wait();
  // Threads alive now, busy or parked.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::function<void()> job;  // guarded by mu_; set while the worker has work
    std::condition_variable wake;
    bool exited = false;  // guarded by mu_
    std::thread thread;
  };
  void Run(Worker* self);

  const std::chrono::nanoseconds linger_;
  const std::size_t max_threads_;  // 0: no bound
  mutable std::mutex mu_;
  std::condition_variable all_done_;
  std::size_t busy_ = 0;                        // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::vector<Worker*> parked_;                 // guarded by mu_
  std::deque<std::function<void()>> queued_;    // guarded by mu_; waiting for a thread
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
};

// A background loop: `cycle` runs (at once when asked), then again a full period after it ended
// or as soon as Trigger is called; a trigger already waiting absorbs further ones. Stop, or
// destruction, ends the loop and cancels the context the running cycle sees.
class TickLoop {
 public:
  TickLoop() = default;
  TickLoop(const TickLoop&) = delete;
  TickLoop& operator=(const TickLoop&) = delete;
  ~TickLoop() { Stop(); }

  void Start(std::chrono::nanoseconds period, bool run_at_once,
             std::function<void(const Context&)> cycle);
  void Stop();
  // Never blocks.
  void Trigger();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool requested_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace keldra
