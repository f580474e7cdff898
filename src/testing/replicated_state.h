#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/fsm.h"
#include "connectors/registry/repository.h"
#include "gateway/model/repository.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

namespace keldra::testing {

// Every table of the replicated state that this release has, in the order they migrate
// (accounts before the tokens that refer to them), for tests and test nodes that apply commands.
std::vector<db::Table> ReplicatedStateTables();

// What a test's state machine writes through. A subsystem whose repositories are left out has no
// appliers (its commands are refused as unknown), as in a server composed without it.
struct StateAppliers {
  db::Database* DB = nullptr;
  std::string ClusterID;
  cluster::hosts::Repository* HostRepo = nullptr;
  auth::users::UserRepository* UserRepo = nullptr;
  auth::users::RefreshTokenRepository* RefreshTokenRepo = nullptr;
  auth::users::PasskeyRepository* PasskeyRepo = nullptr;      // optional
  connectors::registry::Repository* ConnectorRepo = nullptr;  // optional
  gateway::Repository* RouteRepo = nullptr;                   // optional
  gateway::BlockRepository* BlockRepo = nullptr;              // optional
  cluster::raft::CommandClock* Clock = nullptr;
  std::function<std::string()> ClusterSecret;
  std::shared_ptr<cluster::metricstream::Ingester> Metrics;  // optional
  std::function<bool()> IsHub;
};

// Registers every subsystem's commands over these (their declarations and tables too), as the
// server does.
Status RegisterCommands(cluster::raft::CommandRegistry& commands, const StateAppliers& deps);
// Those and the cluster's own, as the server does.
Status RegisterAppliers(cluster::raft::FSM* fsm, const StateAppliers& deps);

// The tables a server's snapshots carry: the cluster's own and those every subsystem adds.
std::vector<cluster::raft::ReplicatedTable> SnapshotTables();

}  // namespace keldra::testing
