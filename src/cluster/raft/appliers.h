#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cluster/raft/command_registry.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/snapshot.h"
#include "lib/base/clock.h"
#include "lib/db/database.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

// Purpose of the token signing secrets sealed into cluster_config.
inline constexpr std::string_view kPurposeClusterTokenSecrets = "cluster-token-secrets-v1";

// What the cluster's own appliers write through, and the subsystems' commands.
struct AppliersDeps {
  log::Logger* Logger = nullptr;
  db::Database* DB = nullptr;
  std::string ClusterID;
  // Set to each command's time before its applier runs (see CommandClock).
  CommandClock* Clock = nullptr;
  // The cluster secret the token signing secrets are sealed with before they are stored: the
  // replicated configuration reaches snapshots and backups, where a plain secret would be read.
  std::function<std::string()> ClusterSecret;
  // Whether this node is the hub of a federation, asked at every recording so that a change of
  // bridge mode takes effect at the next entry. Absent: never a hub.
  std::function<bool()> IsHub;
  // The commands that the subsystems registered where the process is composed; without them
  // only the cluster's own commands apply.
  std::shared_ptr<const CommandRegistry> Commands;
};

// The appliers' environment as the subsystems see it.
ApplierEnv EnvOf(const AppliersDeps& deps);

// Registers with the state machine the subsystems' commands and the cluster's own (its
// configuration, token secrets, peer catalog, join tokens and bridge acknowledgements), each
// federated one wrapped so that a hub records the shared ones in its global log; the bridge's
// batch and mirror snapshot are registered plain and apply their entries through the unwrapped
// appliers. Fails when a code is registered twice.
keldra::Status RegisterAppliers(FSM* fsm, const AppliersDeps& deps);

// Reads a token signing secret that the applier of AuthSecretSet stored ("jwt_secret",
// "refresh_secret"); empty when unset.
Result<std::string> LookupTokenSecret(const Context& ctx, db::Database& db, const std::string& key,
                                      std::string_view cluster_secret);

// The token signing secrets travel in snapshots. Each node seals them under its own key, which
// no other node has: a snapshot written as the table stands would make them unreadable wherever
// it is restored, and that node, once it leads, would take itself for the first of its cluster
// and put secrets of its own in force everywhere, signing every session out. So a snapshot
// carries them sealed under the cluster's transport key, which every member holds, and a restore
// seals them under this node's key again.
struct TokenSecretKeys {
  std::function<std::string()> Own;      // this node's seal key
  std::function<std::string()> Transit;  // the cluster's transport key; empty when none
};
// Their form in a snapshot; rows left as they are without a transport key.
SnapshotRewrite TokenSecretsIntoSnapshot(TokenSecretKeys keys);
// Back to this node's sealing. A value that opens under neither key (a snapshot of an earlier
// release, written by another node) gives way to the local row of the same key when that opens.
RestoreRewrite TokenSecretsFromSnapshot(TokenSecretKeys keys);

}  // namespace keldra::cluster::raft
