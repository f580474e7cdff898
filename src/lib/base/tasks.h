#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Threads for work that must not hold up the code that starts it. Each runs to its end; the
// group joins the finished ones whenever a new one starts and all of them when it is destroyed,
// so nothing a task uses may be destroyed before the group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Go(std::function<void()> fn);
  // Joins every task started so far. Must not be called from one of the group's own tasks.
  void Wait();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;  // destroyed (joined) first
  };
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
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
