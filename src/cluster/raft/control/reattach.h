#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/forward.h"
#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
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

// This machine's primary address with the port of the advertised (else bound) address; empty
// when either is unknown or the result is the address advertised now.
std::string SuggestReattachAddr(std::string_view primary_ip, const RaftConfig& cfg);
// The base URL after a move to `addr`: a configured URL that named the node by its old address
// follows it (scheme and port kept); one that names it otherwise (a DNS name) stays; without
// one, "http://" and the new host with the port of the listen address `http_addr`.
std::string ReattachHTTPURL(std::string_view addr, const RaftConfig& cfg,
                            std::string_view http_addr);
// Where to listen after a move from `old_addr` to `addr`: a new port is listened on, on the same
// host as before, unless that host is the old address itself, which the new one replaces.
std::string ReattachBindAddr(std::string_view bind, std::string_view old_addr,
                             std::string_view addr);

// One signed request to a peer's re-attach endpoint, bound to the route's receiving node when it
// names one; 2xx is success, anything else "status <code> <body start>" (kErrReattachRefused for
// a 4xx, kErrVotersUnreachable for a leader's refusal for silent voters, whose names go to
// `unreachable` when given).
keldra::Status PostReattach(const Context& ctx, const std::string& peer_url,
                            const std::string& secret, int hop, const ReattachPayload& payload,
                            SignedRoute route, const httpclient::TrustSource& trust = {},
                            std::vector<std::string>* unreachable = nullptr);

// The refusal of a move that `blockers` keep from committing, naming them.
std::string BlockedMoveMessage(std::string_view mover, const std::vector<std::string>& blockers);
// The code of an answer that refuses a move for a lack of voters that answer.
inline constexpr std::string_view kCodeVotersUnreachable = "voters_unreachable";
// The code of an answer that could not reach a leader, or came while this node's cluster layer
// restarts: the caller may try again shortly, after the Retry-After it is given.
inline constexpr std::string_view kCodeLeaderUnavailable = "leader_unavailable";
inline constexpr std::chrono::seconds kMoveRetryAfter{5};
// The code of an answer to a move the member did not finish: the leader put it back at its old
// address, and nobody is left out of the configuration.
inline constexpr std::string_view kCodeMovePutBack = "move_put_back";

// A peer refused the request itself (its signature, cluster or content): asking again changes
// nothing.
inline const Sentinel kErrReattachRefused{"reattach: refused"};
// The leader refused the move before changing anything, for voters that do not answer it now:
// no other node can apply it either until they answer again.
inline const Sentinel kErrVotersUnreachable{"reattach: voters do not answer"};

// Walks the other nodes of the catalog in node-id order, the node named `leader` first, until
// one has the leader apply the new address; each request is bound to the node asked when that
// node takes bound ones. Peers that could not reach a leader yet (a leadership just handed over)
// are asked again a few times. A leader's refusal for silent voters ends the walk at once
// (kErrVotersUnreachable, the voters it named in `unreachable` when given).
keldra::Status AskPeersToReattach(const Context& ctx, const log::Logger& logger, db::Database* db,
                                  const std::string& secret, const ReattachPayload& payload,
                                  const httpclient::TrustSource& trust = {},
                                  const std::string& leader = {}, const NodeKey* key = nullptr,
                                  std::vector<std::string>* unreachable = nullptr);

}  // namespace keldra::cluster::raft::control
