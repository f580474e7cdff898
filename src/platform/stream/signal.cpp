#include "platform/stream/signal.h"

#include <utility>

namespace keldra::platform::stream {

void Signal::Fire() {
  std::map<WatchID, std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : watchers) fn();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

Signal::WatchID Signal::Watch(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      WatchID id = next_id_++;
      watchers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Unwatch(WatchID id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

}  // namespace keldra::platform::stream
