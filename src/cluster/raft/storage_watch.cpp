/*
 * Checks the consensus layer once a second and starts it again after a failed write has halted it.
 * Each Tick reads the layer's status, probes the engine's directory only while something is wrong,
 * publishes the fault for Current, and restarts once the probe passes. The mutex guards the
 * published fault and the retry state, and is released during the probe and the restart.
 */
#include "cluster/raft/storage_watch.h"

#include <filesystem>

#include "cluster/raft/node.h"
#include "lib/raft/room.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
constexpr auto kFirstRetry = 5s;
constexpr auto kLongestRetry = 60s;

}  // namespace

StorageWatch::StorageWatch(StorageWatchDeps deps) : deps_(std::move(deps)) {
  if (!deps_.probe) {
    deps_.probe = [](const std::string& dir) {
      return keldra::raft::ProbeWritable(dir, keldra::raft::kSegmentSize);
    };
  }
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
}

void StorageWatch::Run(const Context& ctx) {
  while (!ctx.WaitFor(kTick)) Tick();
}

std::optional<StorageFault> StorageWatch::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void StorageWatch::Report(std::optional<StorageFault> fault) {
  std::lock_guard lock(mu_);
  // A fault that lasts keeps the time it was first seen, though each tick builds a new one.
  if (fault && current_) fault->Since = current_->Since;
  current_ = std::move(fault);
}

void StorageWatch::Tick() {
  const auto now = deps_.now();
  const bool enabled = deps_.svc != nullptr && deps_.svc->Enabled();
  RaftStatus st;
  if (enabled) st = deps_.svc->Status();
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    // A layer switched on again by anyone else needs no start from here.
    if (enabled) restart_pending_ = false;
    pending = restart_pending_;
  }
  // A layer that is off without a failed start from here counts as switched off, not as a fault.
  if (!pending && (!enabled || (st.StorageError.empty() && !st.EngineHalted))) {
    if (Current()) deps_.logger.Info("raft: the consensus files are written again");
    Report(std::nullopt);
    return;
  }
  const RaftConfig cfg = deps_.settings ? deps_.settings() : RaftConfig{};
  const std::string dir = (std::filesystem::path(cfg.DataDir) / kEngineDir).string();
  const keldra::Status writable = deps_.probe(dir);
  // The probe's failure comes first; once the directory takes writes, the engine's own report is
  // shown.
  StorageFault fault{.Error = writable ? st.StorageError : writable.error().Message(),
                     .Dir = dir,
                     .Halted = pending || st.EngineHalted,
                     .Since = now};
  if (fault.Error.empty()) fault.Error = "the consensus engine stopped after a failed write";
  const bool first = !Current();
  Report(fault);
  if (first) {
    deps_.logger.Error(
        "raft: this node cannot write its consensus files; it takes part again once it can",
        {{"error", fault.Error}, {"halted", fault.Halted}});
  }
  if (!fault.Halted || !writable || !deps_.restart) return;
  {
    std::lock_guard lock(mu_);
    // Only a start that failed brings a pause; the first one after a halt is not delayed.
    if (pending && now < next_start_) return;
  }
  auto started = deps_.restart();
  std::lock_guard lock(mu_);
  if (started) {
    deps_.logger.Info("raft: the consensus layer started again now that its files can be written",
                      {{"dir", dir}});
    restart_pending_ = false;
    backoff_ = 0s;
    current_.reset();
    return;
  }
  // The pauses run 5, 10, 20, 40 and then 60 seconds, as 80 is capped; a start that works resets
  // them.
  backoff_ = backoff_ == 0s ? kFirstRetry : std::min(backoff_ * 2, kLongestRetry);
  restart_pending_ = true;
  next_start_ = now + backoff_;
  deps_.logger.Warn("raft: starting the consensus layer again failed; trying again",
                    {{"error", started.error()}, {"in_seconds", backoff_.count()}});
  if (current_) current_->Error = started.error().Message();
}

}  // namespace keldra::cluster::raft
