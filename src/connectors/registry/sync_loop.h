#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/base/context.h"

namespace keldra::connectors {

// The loop of a connector poller: one cycle per tick, or at once when a sync is asked for. A
// request that arrives while one waits is absorbed by it; a stop also cancels the cycle in
// flight through its context.
class SyncLoop {
 public:
  SyncLoop() = default;
  ~SyncLoop() { Stop(); }
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  // Runs `cycle` on a thread of its own; the first cycle comes after one tick or on the first
  // request.
  void Start(std::chrono::nanoseconds tick, std::function<void(const Context&)> cycle);
  void Stop();
  // Never blocks.
  void Trigger();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool requested_ = false;
  std::jthread thread_;
};

}  // namespace keldra::connectors
