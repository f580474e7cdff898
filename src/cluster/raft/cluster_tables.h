#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

namespace keldra::cluster::raft {

// The peer catalog: which node of which cluster answers at which HTTP URL, with its capability
// words joined by ",".
db::Table PeerNodeAdvertiseTable();
// Join tokens by the hash of the token (the token itself is never stored).
db::Table ClusterJoinTokensTable();

// The cluster's own tables of the replicated state; the subsystems whose records the other
// commands write migrate theirs.
std::vector<db::Table> ClusterStateTables();

struct PeerAdvertise {
  std::string ClusterID;
  std::string NodeID;
  std::string URL;
  std::vector<std::string> Capabilities;
  std::chrono::system_clock::time_point UpdatedAt;
};

struct ClusterJoinTokenView {
  std::chrono::system_clock::time_point ExpiresAt;
  std::optional<std::chrono::system_clock::time_point> ConsumedAt;
  std::string ByNodeID;
};

// The URL the node advertised, as stored; empty and no error when it never advertised.
Result<std::string> LookupPeerURL(const Context& ctx, db::Database& db,
                                  const std::string& cluster_id, const std::string& node_id);
// The node's row; none and no error when it never advertised.
Result<std::optional<PeerAdvertise>> LookupPeer(const Context& ctx, db::Database& db,
                                                const std::string& cluster_id,
                                                const std::string& node_id);
// Every row, by cluster id then node id.
Result<std::vector<PeerAdvertise>> ListPeerAdvertises(const Context& ctx, db::Database& db);
// The URLs of the other nodes of one cluster by node id, empty URLs left out.
Result<std::vector<std::string>> ListClusterPeerURLs(const Context& ctx, db::Database& db,
                                                     const std::string& cluster_id,
                                                     const std::string& exclude_node_id);
// The token's view; none and no error when there is no such token.
Result<std::optional<ClusterJoinTokenView>> LookupJoinToken(const Context& ctx, db::Database& db,
                                                            const std::string& token_hash);

// Words of a comma-separated list: trimmed, empty pieces dropped, order and duplicates kept.
std::vector<std::string> SplitCSV(std::string_view text);

}  // namespace keldra::cluster::raft
