/*
 * Keeps the node's token secrets behind one mutex, handing out copies, so a caller's value can lag
 * behind a later change. The free functions hold no state and derive identity and readiness from
 * the consensus layer's status at the moment of the call.
 */
#include "app/clusternode/secrets.h"

#include "cluster/raft/service.h"

namespace keldra::app::clusternode {

// Members initialise in declaration order, so seal_key_ comes last and may take jwt by move;
// declared earlier, it would leave the others copying a moved-from string.
Secrets::Secrets(std::string jwt, std::string refresh)
    : current_(jwt), boot_jwt_(jwt), boot_refresh_(std::move(refresh)), seal_key_(std::move(jwt)) {}

std::string Secrets::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<std::string> Secrets::Boot() const {
  std::lock_guard lock(mu_);
  return {boot_jwt_};
}

std::pair<std::string, std::string> Secrets::BootPair() const {
  std::lock_guard lock(mu_);
  return {boot_jwt_, boot_refresh_};
}

std::string Secrets::SealKey() const {
  std::lock_guard lock(mu_);
  return seal_key_;
}

// Leaves the start-up pair and seal key alone, so what was sealed before still opens.
void Secrets::Adopt(std::string secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mu_);
  current_ = std::move(secret);
}

bool Secrets::SetMissing(const std::string& jwt, const std::string& refresh) {
  std::lock_guard lock(mu_);
  // Half a pair counts as missing: both values are then replaced, along with the seal key.
  if (!boot_jwt_.empty() && !boot_refresh_.empty()) return false;
  boot_jwt_ = jwt;
  boot_refresh_ = refresh;
  current_ = jwt;
  seal_key_ = jwt;
  return true;
}

std::pair<std::string, std::string> NodeIdentity(const cluster::raft::Service& raft,
                                                 const std::function<std::string()>& host_name) {
  const cluster::raft::RaftStatus st = raft.Status();
  if (st.Enabled && !st.ClusterID.empty() && !st.NodeID.empty()) return {st.ClusterID, st.NodeID};
  const std::string host = host_name();
  return {"standalone-" + host, host};
}

bool MayMintClusterState(const cluster::raft::Service& raft) {
  if (!raft.Enabled()) return true;
  const cluster::raft::RaftStatus st = raft.Status();
  // Without the zero test, a fresh layer at 0 applied of 0 committed would pass as caught up; 6 of
  // 7 fails too.
  return raft.IsLeader() && st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex;
}

bool LogCaughtUp(const cluster::raft::Service& raft) {
  if (!raft.Enabled()) return true;
  const cluster::raft::RaftStatus st = raft.Status();
  return st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex;
}

}  // namespace keldra::app::clusternode
