#include "app/database/schema_tables.h"

#include "appbackup/server/runs.h"
#include "appbackup/server/store.h"
#include "auth/invitations/tables.h"
#include "auth/users/tables.h"
#include "cluster/bridge/applied_log.h"
#include "cluster/hosts/entities.h"
#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/entities.h"
#include "gateway/model/entities.h"
#include "metrics/registry/registry.h"
#include "netbird/mesh/state.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/store.h"
#include "platform/appicons/appicons.h"

namespace keldra::app::database {

// The metric kinds' tables, then the hosts.
std::vector<db::Table> HistoricalMetricTables() {
  std::vector<db::Table> tables = metrics::registry::Tables();
  tables.push_back(cluster::hosts::HostsTable());
  tables.push_back(cluster::hosts::PendingChangesTable());
  return tables;
}

std::vector<db::Table> UserTables() {
  return {auth::users::UsersTable(), auth::users::PasskeysTable()};
}
// After the accounts, to which refresh rows refer.
std::vector<db::Table> RefreshTokenTables() { return {auth::users::RefreshTokensTable()}; }
// Local to each node: no replicated command carries invitations.
std::vector<db::Table> InvitationTables() { return {auth::invitations::InvitationsTable()}; }

std::vector<db::Table> ConnectorTables() { return {connectors::registry::ConnectorsTable()}; }
// Local to each node: snapshots arrive in the metric batch, never as commands.
std::vector<db::Table> NetBirdTables() {
  return {netbird::SnapshotsTable(), netbird::AgentsTable(), netbird::PeerHomesTable(),
          netbird::probe::ProbesTable(), netbird::mesh::MeshStateTable()};
}
std::vector<db::Table> IconCacheTables() { return {platform::appicons::IconCacheTable()}; }
// Local to each node: runs follow this node's jobs, and a filesystem repository is this node's.
std::vector<db::Table> AppBackupTables() {
  return {appbackup::server::RunsTable(), appbackup::server::LocalRepoTable()};
}
std::vector<db::Table> GatewayTables() { return {gateway::RoutesTable(), gateway::BlocksTable()}; }

// A hub's mirror of its sites, its global log and what it applied of other clusters' entries;
// node-local, never snapshotted.
std::vector<db::Table> BridgeTables() {
  return {cluster::raft::BridgeMirrorTable(), cluster::raft::BridgeGlobalLogTable(),
          cluster::bridge::AppliedRemoteLogTable()};
}

// The cluster layer's own tables and the state machine's watermark.
std::vector<db::Table> RaftClusterTables() {
  return {cluster::raft::ClusterConfigTable(), cluster::raft::PeerNodeAdvertiseTable(),
          cluster::raft::ClusterJoinTokensTable(), cluster::raft::RaftApplyStateTable()};
}

}  // namespace keldra::app::database
