#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace keldra::platform::stream {

// Fires once and then stays fired, so a waiter that comes late still sees it. Code with a thread
// to spare blocks on it; code without one (an HTTP stream) registers a callback instead.
class Signal {
 public:
  using WatchID = std::uint64_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // The first call wakes every waiter and runs every watcher; later calls do nothing.
  void Fire();
  bool Fired() const;
  // True when the signal fired within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs fn once when the signal fires, on the firing thread; at once on this thread (returning
  // 0) when it already has. Keep fn short and free of calls back into whoever fires.
  WatchID Watch(std::function<void()> fn);
  // Forgets a watcher that has not run yet; unknown ids and 0 are ignored.
  void Unwatch(WatchID id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  WatchID next_id_ = 1;
  std::map<WatchID, std::function<void()>> watchers_;
};

}  // namespace keldra::platform::stream
