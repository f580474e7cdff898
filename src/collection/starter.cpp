#include "collection/starter.h"

#include <atomic>
#include <memory>

namespace keldra::collection {

bool StartNow(bool users_exist, bool raft_enabled) { return users_exist || raft_enabled; }

Starter::Starter(log::Logger logger, MachineCheck check, collection::HistoricalMetricsService& loop,
                 Context app_ctx, Intervals intervals)
    : logger_(std::move(logger)),
      check_(std::move(check)),
      loop_(loop),
      app_ctx_(std::move(app_ctx)),
      intervals_(intervals) {}

void Starter::Run() {
  logger_.Info("Checking metrics availability...");
  if (auto st = check_(app_ctx_); !st) {
    logger_.Warn("Failed to get initial CPU stats, continuing without check",
                 {{"error", st.error()}});
  } else {
    logger_.Info("Metrics are available");
  }
  logger_.Info("Starting periodic metrics collection...");
  if (auto st =
          loop_.StartPeriodicCollection(app_ctx_, intervals_.interval, intervals_.persist_interval);
      !st) {
    logger_.Error("Failed to start periodic collection", {{"error", st.error()}});
  }
}

void Starter::Launch() {
  tasks_.Go([this] { Run(); });
}

std::function<void()> Starter::ApplyStartRules(bool users_exist, bool raft_enabled) {
  // With the consensus layer activated while the composition root was built, the
  // post-activation hook has already had its turn, so the rules start collection here too.
  if (StartNow(users_exist, raft_enabled)) Launch();
  if (users_exist) return {};
  logger_.Info("Setup mode: waiting for initial setup to complete before collecting metrics");
  return SetupCompleteHook();
}

std::function<void()> Starter::SetupCompleteHook() {
  // The router keeps the hook for the life of the process and calls it after every account
  // made (invited ones too): set-up completes once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, done] {
    if (done->exchange(true)) return;
    logger_.Info("Setup completed — starting metrics collection");
    Launch();
  };
}

std::function<void()> Starter::PostActivateHook() {
  return [this] {
    logger_.Info("Raft activated — ensuring metrics collection is running");
    Launch();
  };
}

}  // namespace keldra::collection
