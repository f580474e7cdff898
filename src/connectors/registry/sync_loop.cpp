/*
 * Runs a callback on one background thread, after each tick or as soon as requested_ is set under
 * mu_, until Stop ends and joins it.
 */
#include "connectors/registry/sync_loop.h"

namespace keldra::connectors {

void SyncLoop::Start(std::chrono::nanoseconds tick, std::function<void(const Context&)> cycle) {
  thread_ = std::jthread([this, tick, cycle = std::move(cycle)](std::stop_token stop) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stop, tick, [this] { return requested_; });
        if (stop.stop_requested()) return;
        // Cleared before the cycle runs, so a Trigger during the cycle stays set and starts
        // another one at once.
        requested_ = false;
      }
      cycle(ctx);
    }
  });
}

void SyncLoop::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void SyncLoop::Trigger() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_one();
}

}  // namespace keldra::connectors
