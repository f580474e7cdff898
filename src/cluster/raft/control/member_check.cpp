// Who a node still hears: requests and figures signed by a node that left its cluster, or that
// its cluster removed, are refused.
#include "cluster/raft/control/member_check.h"

#include <algorithm>

#include "cluster/raft/cluster_tables.h"

namespace keldra::cluster::raft::control {

bool IsMember(const Context& ctx, db::Database* db, const RaftStatus& st, std::string_view node) {
  return StandingOf(ctx, db, st, node).member;
}

SenderStanding StandingOf(const Context& ctx, db::Database* db, const RaftStatus& st,
                          std::string_view node) {
  const bool configured = st.Peers.empty() || std::ranges::any_of(st.Peers, [&](const Peer& p) {
                            return p.ID == node;
                          });
  if (db == nullptr || node.empty()) return {.member = configured && !node.empty()};
  auto row = LookupPeer(ctx, *db, st.ClusterID, std::string(node));
  const bool listed = row && row->has_value();
  return {.member = configured || listed, .key = listed ? NodeKeyIn((*row)->Capabilities) : ""};
}

}  // namespace keldra::cluster::raft::control
