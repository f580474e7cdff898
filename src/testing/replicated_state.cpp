/*
 * Assembles what a test state machine needs to apply replicated commands: the list of tables and
 * the appliers that write to them. Each subsystem adds its commands to a shared registry.
 * RegisterAppliers fills a registry with the caller's repositories and passes it on with the
 * cluster's own dependencies, while SnapshotTables fills one with nothing behind it and reads back
 * just the tables.
 */
#include "testing/replicated_state.h"

#include "appbackup/server/federation.h"
#include "auth/users/commands.h"
#include "auth/users/tables.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/entities.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/snapshot.h"
#include "connectors/registry/commands.h"
#include "gateway/model/commands.h"
#include "gateway/model/entities.h"

namespace keldra::testing {

namespace raft = cluster::raft;

std::vector<db::Table> ReplicatedStateTables() {
  std::vector<db::Table> tables = {cluster::hosts::HostsTable(),
                                   cluster::hosts::PendingChangesTable(), auth::users::UsersTable(),
                                   auth::users::RefreshTokensTable(), auth::users::PasskeysTable()};
  for (auto& t : raft::ClusterStateTables()) tables.push_back(std::move(t));
  tables.push_back(gateway::RoutesTable());
  tables.push_back(gateway::BlocksTable());
  return tables;
}

Status RegisterCommands(raft::CommandRegistry& commands, const StateAppliers& d) {
  raft::ApplierEnv env{.ClusterID = d.ClusterID, .Clock = d.Clock};
  // The braced list is built in full before the loop body runs, so each subsystem registers even
  // when an earlier one has failed. What the caller gets is the first failure in list order.
  for (const Status& st : {
           cluster::hosts::RegisterCommands(commands, {.Env = env, .Repo = d.HostRepo}),
           auth::users::RegisterCommands(commands, {.Env = env,
                                                   .Users = d.UserRepo,
                                                   .RefreshTokens = d.RefreshTokenRepo,
                                                   .Passkeys = d.PasskeyRepo}),
           connectors::registry::RegisterCommands(
               commands, {.Env = env, .Repo = d.ConnectorRepo, .Hosts = d.HostRepo, .DB = d.DB}),
           cluster::metricstream::RegisterCommands(commands, {.Env = env, .Sink = d.Metrics}),
           gateway::RegisterCommands(
               commands, {.Env = env, .Routes = d.RouteRepo, .Blocks = d.BlockRepo, .DB = d.DB}),
           appbackup::server::DeclareFederation(commands),
       }) {
    if (!st) return st;
  }
  return Ok();
}

std::vector<raft::ReplicatedTable> SnapshotTables() {
  // This registry lives for this call alone and applies no command, so it is filled from a default
  // StateAppliers, whose repositories are null.
  raft::CommandRegistry commands;
  (void)RegisterCommands(commands, {});
  std::vector<raft::ReplicatedTable> tables = raft::ClusterReplicatedTables();
  tables.insert(tables.end(), commands.Tables().begin(), commands.Tables().end());
  return tables;
}

Status RegisterAppliers(raft::FSM* fsm, const StateAppliers& d) {
  // Shared ownership, since the registry is handed over below and a local one would end with this
  // call.
  auto commands = std::make_shared<raft::CommandRegistry>();
  // A failed registration returns here, before the state machine is touched.
  if (auto st = RegisterCommands(*commands, d); !st) return st;
  return raft::RegisterAppliers(fsm, {.DB = d.DB,
                                      .ClusterID = d.ClusterID,
                                      .Clock = d.Clock,
                                      .ClusterSecret = d.ClusterSecret,
                                      .IsHub = d.IsHub,
                                      .Commands = std::move(commands)});
}

}  // namespace keldra::testing
