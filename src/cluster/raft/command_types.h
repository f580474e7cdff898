#pragma once

#include <string_view>

#include "cluster/raft/service.h"

// The codes of every replicated command. They are written into logs, snapshots and bridge
// batches, so a code is never renumbered or reused.
namespace keldra::cluster::raft::command {

inline constexpr CommandType kHostUpsert = 10;
inline constexpr CommandType kHostDelete = 11;
inline constexpr CommandType kHostLastSeen = 12;
inline constexpr CommandType kConnectorHostUpsert = 13;
inline constexpr CommandType kHostPendingUpsert = 14;
inline constexpr CommandType kHostPendingDelete = 15;
inline constexpr CommandType kHostPendingApply = 16;
inline constexpr CommandType kMetricBatch = 20;
inline constexpr CommandType kPeerNodeAdvertise = 30;
inline constexpr CommandType kPeerNodeRemove = 31;
inline constexpr CommandType kUserUpsert = 40;
inline constexpr CommandType kUserDelete = 41;
inline constexpr CommandType kRefreshTokenIssue = 42;
inline constexpr CommandType kRefreshTokenRevoke = 43;
inline constexpr CommandType kAuthSecretSet = 44;
inline constexpr CommandType kUserPasswordChange = 45;
inline constexpr CommandType kPasskeyUpsert = 46;
inline constexpr CommandType kPasskeyDelete = 47;
inline constexpr CommandType kAccessTokenRevoke = 48;
inline constexpr CommandType kConfigSet = 50;
inline constexpr CommandType kBridgeAck = 60;
inline constexpr CommandType kBridgeEnvelopeBatch = 61;
inline constexpr CommandType kMirrorSnapshot = 62;
inline constexpr CommandType kJoinTokenIssue = 70;
inline constexpr CommandType kJoinTokenConsume = 71;
inline constexpr CommandType kConnectorUpsert = 80;
inline constexpr CommandType kConnectorDelete = 81;
inline constexpr CommandType kGatewayRouteUpsert = 90;
inline constexpr CommandType kGatewayRouteDelete = 91;
inline constexpr CommandType kGatewayBlockUpsert = 92;
inline constexpr CommandType kGatewayBlockDelete = 93;
inline constexpr CommandType kGatewayRouteNetBirdState = 94;

// The command's name ("HostUpsert"), or empty for a code this release does not know.
std::string_view Name(CommandType type);

}  // namespace keldra::cluster::raft::command
