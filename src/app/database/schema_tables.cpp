#include "app/database/schema_tables.h"

#include "app/metricdetail/entities.h"
#include "cluster/hosts/entities.h"
#include "cluster/raft/config_store.h"
#include "metrics/cpu/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/docker/entities.h"
#include "metrics/gpu/entities.h"
#include "metrics/memory/entities.h"
#include "metrics/network/entities.h"

namespace keldra::app::database {

// The container tables sit between the details and the hosts.
std::vector<db::Table> HistoricalMetricTables() {
  return {metrics::cpu::Table(),           metrics::memory::Table(),
          metrics::disk::Table(),          metrics::network::Table(),
          metrics::gpu::Table(),           app::metricdetail::Table(),
          metrics::docker::MetricsTable(), metrics::docker::ContainersTable(),
          cluster::hosts::HostsTable(),    cluster::hosts::PendingChangesTable()};
}

// Subsystems not part of this build yet.
std::vector<db::Table> UserTables() { return {}; }
std::vector<db::Table> RefreshTokenTables() { return {}; }
std::vector<db::Table> ConnectorTables() { return {}; }
std::vector<db::Table> IconCacheTables() { return {}; }
std::vector<db::Table> NetBirdTables() { return {}; }
std::vector<db::Table> AppBackupTables() { return {}; }
std::vector<db::Table> InvitationTables() { return {}; }
std::vector<db::Table> GatewayTables() { return {}; }
std::vector<db::Table> BridgeTables() { return {}; }

// The cluster layer's own tables; peer_node_advertise and cluster_join_tokens join with their code.
std::vector<db::Table> RaftClusterTables() { return {cluster::raft::ClusterConfigTable()}; }

}  // namespace keldra::app::database
