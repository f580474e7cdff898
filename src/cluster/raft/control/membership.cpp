/*
 * Adjusts who votes in the cluster to who can be reached. Run calls tick at each interval; on the
 * leader, tick probes the other members, keeps the start of each one's current streak in one of
 * two maps, and turns long streaks into AddVoter or DemoteVoter calls. Off the leader both maps
 * are emptied, so a new leader measures from zero.
 */
#include "cluster/raft/control/membership.h"

#include <set>

#include "cluster/raft/control/dial.h"

namespace keldra::cluster::raft::control {

bool dialReachable(const std::string& addr) {
  return DialTCP(addr, std::chrono::seconds(2)).has_value();
}

MembershipManager::MembershipManager(Service* svc, log::Logger logger, Reachable reachable)
    : svc_(svc),
      logger_(std::move(logger)),
      reachable_(reachable ? std::move(reachable) : Reachable(dialReachable)) {}

void MembershipManager::Run(const Context& ctx) {
  while (!ctx.WaitFor(interval)) tick(std::chrono::steady_clock::now());
}

void MembershipManager::tick(std::chrono::steady_clock::time_point now) {
  if (svc_ == nullptr || !svc_->Enabled() || !svc_->IsLeader()) {
    reachable_since_.clear();
    unreachable_since_.clear();
    return;
  }
  const RaftStatus st = svc_->Status();
  int voters = 0;
  for (const Peer& p : st.Peers) voters += p.Suffrage == "voter" ? 1 : 0;
  // Starts at 1 for the leader itself, which the loop skips.
  int reachable_voters = 1;
  std::set<std::string> present;
  std::vector<peerHealth> health;
  for (const Peer& p : st.Peers) {
    if (p.ID == st.NodeID) continue;
    present.insert(p.ID);
    if (reachable_(p.Addr)) {
      // try_emplace keeps the first time of a streak, while the erase below ends the opposite one,
      // so a single missed probe restarts the count.
      reachable_since_.try_emplace(p.ID, now);
      unreachable_since_.erase(p.ID);
      if (p.Suffrage == "voter") reachable_voters++;
    } else {
      unreachable_since_.try_emplace(p.ID, now);
      reachable_since_.erase(p.ID);
    }
    peerHealth h{.ID = p.ID, .Addr = p.Addr, .Suffrage = p.Suffrage};
    if (auto it = reachable_since_.find(p.ID); it != reachable_since_.end()) {
      h.ReachableFor = now - it->second;
    }
    if (auto it = unreachable_since_.find(p.ID); it != unreachable_since_.end()) {
      h.UnreachableFor = now - it->second;
    }
    health.push_back(std::move(h));
  }
  std::erase_if(reachable_since_, [&](const auto& e) { return !present.contains(e.first); });
  std::erase_if(unreachable_since_, [&](const auto& e) { return !present.contains(e.first); });

  // These pointers stay valid because health no longer grows.
  std::vector<const peerHealth*> demote;
  std::vector<const peerHealth*> promote;
  for (const peerHealth& h : health) {
    // Of five voters with three reachable, 5 < 6 lets both silent ones go in the same tick; of
    // four with two, 4 < 4 fails and nobody is demoted.
    if (h.Suffrage == "voter" && h.UnreachableFor >= demoteAfter && voters < 2 * reachable_voters) {
      demote.push_back(&h);
    } else if (h.Suffrage == "nonvoter" && h.ReachableFor >= promoteAfter) {
      promote.push_back(&h);
    }
  }
  for (const peerHealth* h : promote) {
    if (auto r = svc_->AddVoter(h->ID, h->Addr); !r) {
      logger_.Warn("raft membership: promote to voter failed",
                   {{"node_id", h->ID}, {"error", r.error()}});
    } else {
      logger_.Info("raft membership: promoted node to voter", {{"node_id", h->ID}});
    }
  }
  for (const peerHealth* h : demote) {
    if (auto r = svc_->DemoteVoter(h->ID); !r) {
      logger_.Warn("raft membership: demote unreachable voter failed",
                   {{"node_id", h->ID}, {"error", r.error()}});
    } else {
      logger_.Info("raft membership: demoted unreachable voter to non-voter", {{"node_id", h->ID}});
    }
  }
}

}  // namespace keldra::cluster::raft::control
