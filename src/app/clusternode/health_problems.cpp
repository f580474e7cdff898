#include "app/clusternode/health_problems.h"

#include "app/clusternode/membership_alert.h"

namespace keldra::app::clusternode {

namespace {

using cluster::raft::LayerPause;
using platform::health::Problem;

std::string DatabaseSummary(db::StoreFaultKind kind) {
  switch (kind) {
    case db::StoreFaultKind::kUnreachable:
      return "this node's database cannot be reached";
    case db::StoreFaultKind::kFull:
      return "this node's database takes no writes: its disk is full";
    case db::StoreFaultKind::kLocked:
      return "this node's database is locked by another program";
  }
  return "this node's database takes no writes";
}

// Why the layer takes no writes, as a refused write is told, without the detail (which may name
// a directory or an address) and the advice to try again.
std::string PauseCause(LayerPause pause) {
  std::string text = cluster::raft::PauseText({.member = true, .pause = pause, .detail = {}});
  return text.substr(0, text.find("; nothing was written"));
}

// A pause that a storage fault caused already says so.
bool StoragePause(LayerPause pause) {
  return pause == LayerPause::kStorageFault || pause == LayerPause::kWaitingToStart ||
         pause == LayerPause::kStorageRestart;
}

void AddLayerProblems(const NodeHealthFacts& facts, std::vector<Problem>& out) {
  const bool refused = cluster::raft::RouteOf(facts.member) == cluster::raft::WriteRoute::kRefuse;
  if (refused) {
    out.push_back({.Summary = PauseCause(facts.member.pause), .Detail = facts.member.detail});
  } else if (!facts.layer_running && !facts.start_error.empty()) {
    // Not a member yet (its first start as a cluster's first node, say): it writes on its own,
    // but the layer it was set to run is not running.
    out.push_back({.Summary = PauseCause(LayerPause::kStartFailed), .Detail = facts.start_error});
  }
  if (facts.storage && !(refused && StoragePause(facts.member.pause))) {
    out.push_back({.Summary = "this node's cluster layer cannot write its files",
                   .Detail = facts.storage->Error});
  }
  if (facts.membership) {
    if (facts.membership->Kind == kAlertRemoved) {
      out.push_back({.Summary = "the cluster removed this node: it takes no writes",
                     .Detail = facts.membership->Detail});
    } else if (facts.membership->Kind == kAlertNotInConfiguration) {
      out.push_back({.Summary = "the cluster's configuration leaves this node out",
                     .Detail = facts.membership->Detail});
    }
  }
}

}  // namespace

std::vector<Problem> HealthProblemsOf(const NodeHealthFacts& facts) {
  std::vector<Problem> out;
  if (facts.database) {
    out.push_back(
        {.Summary = DatabaseSummary(facts.database->kind), .Detail = facts.database->message});
  }
  if (facts.apply_stalled) {
    out.push_back({.Summary = "this node's database takes no writes of the cluster",
                   .Detail = *facts.apply_stalled});
  }
  AddLayerProblems(facts, out);
  return out;
}

}  // namespace keldra::app::clusternode
