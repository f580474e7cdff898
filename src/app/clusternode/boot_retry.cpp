// A member whose consensus layer did not start at boot (its port taken by another program, its
// directory without room for the log) starts it again by itself, less often each time, and says
// when; a directory without room is shown as the node's health problem meanwhile.
#include <filesystem>

#include "app/clusternode/controller.h"
#include "cluster/raft/node.h"
#include "cluster/raft/service.h"
#include "lib/raft/room.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBootRetry = 5s;
constexpr std::chrono::seconds kLongestBootRetry = 2min;
constexpr auto kBootRetryTick = 1s;
constexpr auto kBootRetryBudget = 30s;

// The engine's own words for a directory that takes no log, as the storage watch shows a running
// layer's; the start's error when the directory has room again by now.
std::string StorageFaultOf(const cluster::raft::RaftConfig& cfg, const Error& err) {
  const std::string dir = (std::filesystem::path(cfg.DataDir) / cluster::raft::kEngineDir).string();
  auto room = keldra::raft::ProbeWritable(dir, keldra::raft::kSegmentSize);
  return room ? err.Message() : room.error().Message();
}

}  // namespace

std::chrono::seconds Controller::ScheduleBootRetry(const cluster::raft::RaftConfig& cfg,
                                                   const Error& err) {
  std::lock_guard lock(boot_retry_mu_);
  BootRetry next = boot_retry_.value_or(BootRetry{.cfg = cfg});
  next.wait = next.wait == 0s ? kFirstBootRetry : std::min(next.wait * 2, kLongestBootRetry);
  next.next = std::chrono::system_clock::now() + next.wait;
  next.storage_fault = err.Is(keldra::raft::kErrNoRoom) ? StorageFaultOf(cfg, err) : "";
  member_.Paused(cluster::raft::LayerPause::kStartFailed, err.Message(), next.next);
  const std::chrono::seconds wait = next.wait;
  boot_retry_ = std::move(next);
  return wait;
}

void Controller::StartBootRetryLoop(const Context& loops_ctx) {
  cluster_loops_.emplace_back([this, loops_ctx] {
    while (!loops_ctx.WaitFor(kBootRetryTick)) RetryBootStartOnce(loops_ctx);
  });
}

void Controller::RetryBootStartOnce(const Context& ctx) {
  std::optional<BootRetry> due;
  {
    std::lock_guard lock(boot_retry_mu_);
    if (!boot_retry_) return;
    // Switched on by a hand since (a join, a start from the page), or no member any more.
    if (raft_.Enabled() || member_.State().pause != cluster::raft::LayerPause::kStartFailed) {
      boot_retry_.reset();
      return;
    }
    if (std::chrono::system_clock::now() < boot_retry_->next) return;
    due = boot_retry_;
  }
  auto [bounded, cancel] = WithTimeout(ctx, kBootRetryBudget);
  Status st = ActivateRaft(bounded, due->cfg);
  if (st) {
    {
      std::lock_guard lock(boot_retry_mu_);
      boot_retry_.reset();
    }
    {
      std::lock_guard lock(activate_mu_);
      raft_boot_error_.clear();
    }
    logger_.Info("raft: the consensus layer started on a later try",
                 {{"node_id", due->cfg.NodeID}, {"bind_addr", due->cfg.BindAddr}});
    return;
  }
  if (ctx.Done()) return;
  {
    std::lock_guard lock(activate_mu_);
    raft_boot_error_ = st.error().Message();
  }
  const std::chrono::seconds wait = ScheduleBootRetry(due->cfg, st.error());
  logger_.Warn("raft: starting the consensus layer failed again; trying again",
               {{"error", st.error()}, {"in_seconds", wait.count()}});
}

}  // namespace keldra::app::clusternode
