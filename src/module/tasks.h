#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"

// A module's background tasks, and the repositories its appliers keep per command clock.
namespace keldra::module {

// A background task. `start` returns promptly (the work runs on threads of its own and ends
// with the context or with `stop`); `stop` may be empty and waits for the work to end.
struct Task {
  std::string name;
  std::function<void(const Context&)> start;
  std::function<void()> stop;
};

// The tasks of all modules: started in the order they were added, stopped in reverse, each
// stopped once; those still running stop when the list goes.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Stop(); }

  void Add(Task task) { tasks_.push_back(std::move(task)); }
  void Add(std::vector<Task> tasks) {
    for (auto& t : tasks) Add(std::move(t));
  }
  // Starts the tasks not started yet.
  void Start(const Context& ctx);
  // Stops the started tasks, the last started first.
  void Stop();

 private:
  std::vector<Task> tasks_;
  std::size_t started_ = 0;
};

// The repositories a module's appliers write through: one per command clock, kept as long as the
// module, since a replaced state machine may still be finishing an entry with the previous one.
template <typename T>
class PerClock {
 public:
  // The one built for this clock, made by `make(clock)` the first time. Its own lock: the
  // activation asks while it holds the activation lock.
  template <typename Make>
  T& Get(const Clock& clock, Make make) {
    std::lock_guard lock(mu_);
    for (const auto& [c, item] : items_) {
      if (c == &clock) return *item;
    }
    std::unique_ptr<T> item = make(clock);
    T& ref = *item;
    items_.emplace_back(&clock, std::move(item));
    return ref;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<const Clock*, std::unique_ptr<T>>> items_;
};

}  // namespace keldra::module
