#pragma once

#include <chrono>
#include <functional>

#include "collection/loop.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/tasks.h"
#include "lib/log/logger.h"

// When this node starts collecting its metrics: not before the installation is set up, exactly
// once, and by itself when setup completes or the cluster layer is switched on later.
namespace keldra::collection {

// Whether collection starts with the server: once an account exists, or when the consensus
// layer is already on. Otherwise setup completion starts it.
bool StartNow(bool users_exist, bool raft_enabled);

// Reads this machine once, to show that it can be read at all.
using MachineCheck = std::function<Status(const Context&)>;

struct Intervals {
  std::chrono::nanoseconds interval;          // METRICS_INTERVAL
  std::chrono::nanoseconds persist_interval;  // METRICS_PERSIST_INTERVAL
};

class Starter {
 public:
  // The loop must outlive the starter; the hooks it hands out must not be called after it is
  // destroyed.
  Starter(log::Logger logger, MachineCheck check, collection::HistoricalMetricsService& loop,
          Context app_ctx, Intervals intervals);
  // Waits for runs still going.
  ~Starter() = default;

  // Checks that the machine can be read, then starts the loop. Only the first start of the loop
  // has an effect, so running it again repeats the check and nothing else.
  void Run();
  // Run on a task of its own; runs may overlap.
  void Launch();

  // Launches now when StartNow says so. Without accounts it returns the hook to hand the router
  // for setup completion; with accounts it returns none.
  std::function<void()> ApplyStartRules(bool users_exist, bool raft_enabled);
  // For the router while no account exists: launches once the first account has been made;
  // later calls do nothing.
  std::function<void()> SetupCompleteHook();
  // For the composition root, run after every activation of the consensus layer.
  std::function<void()> PostActivateHook();

 private:
  log::Logger logger_;
  MachineCheck check_;
  collection::HistoricalMetricsService& loop_;
  Context app_ctx_;
  Intervals intervals_;
  TaskGroup tasks_;  // last: its tasks use everything above
};

}  // namespace keldra::collection
