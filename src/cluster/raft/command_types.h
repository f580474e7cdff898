#pragma once

#include <string_view>

#include "cluster/raft/service.h"

namespace keldra::cluster::raft {

// A replicated command's code and the name logs and refusals show. The owner of a command
// declares its code beside its payload record; the registry refuses a second owner of a code.
// Codes are written into logs, snapshots and bridge batches, so a code is never renumbered or
// reused.
struct CommandCode {
  CommandType value = 0;
  std::string_view name;
  constexpr operator CommandType() const { return value; }  // NOLINT: a code is its number
};

}  // namespace keldra::cluster::raft

// The codes of the cluster's own commands.
namespace keldra::cluster::raft::command {

inline constexpr CommandCode kPeerNodeAdvertise{30, "PeerNodeAdvertise"};
inline constexpr CommandCode kPeerNodeRemove{31, "PeerNodeRemove"};
inline constexpr CommandCode kAuthSecretSet{44, "AuthSecretSet"};
inline constexpr CommandCode kConfigSet{50, "ConfigSet"};
inline constexpr CommandCode kBridgeAck{60, "BridgeAck"};
inline constexpr CommandCode kBridgeEnvelopeBatch{61, "BridgeEnvelopeBatch"};
inline constexpr CommandCode kMirrorSnapshot{62, "MirrorSnapshot"};
inline constexpr CommandCode kJoinTokenIssue{70, "JoinTokenIssue"};
inline constexpr CommandCode kJoinTokenConsume{71, "JoinTokenConsume"};

}  // namespace keldra::cluster::raft::command
