#pragma once

#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft::control {

inline constexpr std::string_view kClusterReattachPath = "/api/v1/cluster/reattach";
inline constexpr std::string_view kReattachHopHeader = "X-Raft-Reattach-Hop";

// A node's request that the cluster record its new consensus address (and base URL).
struct ReattachPayload {
  std::string ClusterID;
  std::string NodeID;
  std::string RaftAddr;
  std::string HTTPURL;

  keldra::Status Validate() const;
  std::string Encode() const;
  static Result<ReattachPayload> Decode(std::string_view body);
};

// The port text of "host:port" after trimming; empty when it does not split.
std::string portOfAddr(std::string_view addr);

// One signed request to a peer's re-attach endpoint; 2xx is success, anything else
// "status <code> <body start>".
keldra::Status PostReattach(const Context& ctx, const std::string& peer_url,
                            const std::string& secret, int hop, const ReattachPayload& payload);

// Walks the other nodes of the catalog in node-id order until one has the leader apply the new
// address.
keldra::Status AskPeersToReattach(const Context& ctx, const log::Logger& logger, db::Database* db,
                                  const std::string& secret, const ReattachPayload& payload);

}  // namespace keldra::cluster::raft::control
