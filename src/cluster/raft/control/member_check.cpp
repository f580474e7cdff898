// Who a node still hears: requests and figures signed by a node that left its cluster, or that
// its cluster removed, are refused.
#include "cluster/raft/control/member_check.h"

#include <algorithm>

#include "cluster/raft/cluster_tables.h"

namespace keldra::cluster::raft::control {

bool IsMember(const Context& ctx, db::Database* db, const RaftStatus& st, std::string_view node) {
  if (st.Peers.empty()) return true;
  if (std::ranges::any_of(st.Peers, [&](const Peer& p) { return p.ID == node; })) return true;
  if (db == nullptr) return false;
  auto row = LookupPeer(ctx, *db, st.ClusterID, std::string(node));
  return row && row->has_value();
}

}  // namespace keldra::cluster::raft::control
