// Whether the cluster still counts this node in: a node whose move was cut short is out of the
// configuration while it takes itself for a voter, and a node removed while it runs hears
// nothing of it. Both ask the others and say what they learn; a node that undid a move asks the
// leader to put it back until it does.
#include <algorithm>
#include <chrono>

#include "app/clusternode/controller.h"
#include "app/clusternode/membership_alert.h"
#include "cluster/raft/control/move_check.h"
#include "cluster/raft/control/reattach.h"
#include "cluster/raft/service.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

using namespace std::chrono_literals;

namespace {

// Asked every round while this node hears no leader (or its own configuration lacks it); a
// follower that hears one asks every few rounds: a nonvoter the leader removed keeps naming it,
// since it never campaigns. A leader holds the configuration itself and asks nobody.
constexpr auto kMembershipEvery = 3s;
constexpr int kHealthyRounds = 4;

std::string ListenAddrOf(const cluster::raft::RaftConfig& cfg) {
  return cfg.AdvertiseAddr.empty() ? cfg.BindAddr : cfg.AdvertiseAddr;
}

bool SameKind(const std::shared_ptr<const cluster::hosts::NodeAlert>& a,
              const std::optional<cluster::hosts::NodeAlert>& b) {
  if (!a || !b) return !a && !b;
  return a->Kind == b->Kind && a->Detail == b->Detail;
}

}  // namespace

void Controller::StartMembershipWatch(const Context& loops_ctx) {
  cluster_loops_.emplace_back([this, loops_ctx] {
    for (int round = 1; !loops_ctx.WaitFor(kMembershipEvery); ++round) {
      WatchMembershipOnce(loops_ctx, round % kHealthyRounds == 0);
    }
  });
}

void Controller::RejoinAfterUndo(const cluster::raft::RaftConfig& was) {
  rejoin_at_.store(std::make_shared<const cluster::raft::RaftConfig>(was));
}

std::optional<cluster::hosts::NodeAlert> Controller::MembershipAlert() const {
  auto alert = membership_alert_.load();
  if (!alert) return std::nullopt;
  return *alert;
}

void Controller::SetMembershipAlert(std::optional<cluster::hosts::NodeAlert> alert) {
  auto before = membership_alert_.load();
  if (SameKind(before, alert)) return;
  if (alert) {
    // The same fault keeps the moment it began.
    if (before && before->Kind == alert->Kind) alert->Since = before->Since;
    logger_.Warn("raft: " + alert->Title, {{"detail", alert->Detail}});
    membership_alert_.store(std::make_shared<const cluster::hosts::NodeAlert>(*alert));
  } else {
    logger_.Info("raft: the cluster counts this node in again");
    membership_alert_.store(nullptr);
  }
  ShowOwnAlert();
}

void Controller::WatchMembershipOnce(const Context& ctx, bool ask_anyway) {
  namespace control = cluster::raft::control;
  if (!raft_.Enabled()) {
    rejoin_at_.store(nullptr);
    return SetMembershipAlert(std::nullopt);
  }
  // While the layer is down (a move, a storage fault) its view of the configuration is stale; a
  // node told it was removed keeps asking, to learn when it counts again.
  const cluster::raft::LayerPause pause = MemberStateNow().pause;
  if ((pause != cluster::raft::LayerPause::kNone && pause != cluster::raft::LayerPause::kRemoved) ||
      moving_.load()) {
    return;
  }
  const cluster::raft::RaftStatus st = raft_.Status();
  const std::string addr = ListenAddrOf(CurrentRaftConfig());
  const bool listed_here = std::ranges::any_of(
      st.Peers, [&](const cluster::raft::Peer& p) { return p.ID == st.NodeID && p.Addr == addr; });
  auto rejoin = rejoin_at_.load();
  if (raft_.IsLeader()) return SetMembershipAlert(std::nullopt);
  if (!st.LeaderID.empty() && listed_here && !rejoin && !ask_anyway && !membership_alert_.load()) {
    return;
  }
  auto view = control::AskLeaderView(ctx, &db_, CurrentClusterHMACSecret(), st.ClusterID, st.NodeID,
                                     st.LeaderID, trust_->Source(), node_key_.load().get());
  const bool rejoining = rejoin && rejoin->NodeID == st.NodeID && ListenAddrOf(*rejoin) == addr;
  MembershipVerdict verdict =
      MembershipVerdictOf(st, addr, view, rejoining, std::chrono::system_clock::now());
  if (!verdict.known) return;
  if (!verdict.alert) rejoin_at_.store(nullptr);
  const bool left_out = verdict.alert && verdict.alert->Kind == kAlertNotInConfiguration;
  SetMembershipAlert(std::move(verdict.alert));
  if (!left_out || !rejoining) return;
  // As the undo did before it answered: the leader puts the node back at its address as it
  // records any move there, now that it has a leader that can commit it.
  const control::ReattachPayload back{.ClusterID = rejoin->ClusterID,
                                      .NodeID = rejoin->NodeID,
                                      .RaftAddr = addr,
                                      .HTTPURL = rejoin->AdvertiseURL};
  if (auto asked =
          control::AskPeersToReattach(ctx, logger_, &db_, CurrentClusterHMACSecret(), back,
                                      trust_->Source(), view->LeaderID, node_key_.load().get());
      !asked) {
    logger_.Warn("raft: asked the leader again to put this node back at its address",
                 {{"addr", addr}, {"error", asked.error()}});
  }
}

}  // namespace keldra::app::clusternode
