#include "testing/replicated_state.h"

#include "auth/users/commands.h"
#include "auth/users/tables.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/entities.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/cluster_tables.h"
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

Status RegisterAppliers(raft::FSM* fsm, const StateAppliers& d) {
  raft::ApplierEnv env{.ClusterID = d.ClusterID, .Clock = d.Clock};
  auto commands = std::make_shared<raft::CommandRegistry>();
  for (const Status& st : {
           cluster::hosts::RegisterCommands(*commands, {.Env = env, .Repo = d.HostRepo}),
           auth::users::RegisterCommands(*commands, {.Env = env,
                                                    .Users = d.UserRepo,
                                                    .RefreshTokens = d.RefreshTokenRepo,
                                                    .Passkeys = d.PasskeyRepo}),
           connectors::registry::RegisterCommands(
               *commands, {.Env = env, .Repo = d.ConnectorRepo, .Hosts = d.HostRepo, .DB = d.DB}),
           cluster::metricstream::RegisterCommands(*commands, {.Env = env, .Sink = d.Metrics}),
           gateway::RegisterCommands(
               *commands, {.Env = env, .Routes = d.RouteRepo, .Blocks = d.BlockRepo, .DB = d.DB}),
       }) {
    if (!st) return st;
  }
  return raft::RegisterAppliers(fsm, {.DB = d.DB,
                                      .ClusterID = d.ClusterID,
                                      .Clock = d.Clock,
                                      .ClusterSecret = d.ClusterSecret,
                                      .IsHub = d.IsHub,
                                      .Commands = std::move(commands)});
}

}  // namespace keldra::testing
