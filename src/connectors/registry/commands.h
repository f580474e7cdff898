#pragma once

#include <string_view>

#include "cluster/hosts/repository.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/submitter.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// The replicated commands that write the connector table: their appliers (registered with the
// state machine where the process is composed) and their submits. Their payload records stay
// with the consensus core's federation, which strips a connector's secret before it leaves its
// cluster (cluster/raft/payloads.h).
namespace keldra::connectors::registry {

struct CommandsDeps {
  cluster::raft::ApplierEnv Env;
  // Built over the appliers' clock (Env.Clock), so every node stores the same times. Without it
  // the connector commands are accepted without writing.
  Repository* Repo = nullptr;
  // The hosts a deleted connector reported are unlinked through it; optional.
  cluster::hosts::Repository* Hosts = nullptr;
  // Where a hub keeps its mirrors of each site; optional.
  db::Database* DB = nullptr;
};

Status RegisterCommands(cluster::raft::CommandRegistry& registry, const CommandsDeps& deps);

// The replicated form of a row: its configuration, never its id, status or times.
cluster::raft::ConnectorUpsertPayload UpsertPayload(const Connector& c);
Status SubmitConnectorUpsert(const Context& ctx, cluster::raft::Submitter& to, const Connector& c);
Status SubmitConnectorDelete(const Context& ctx, cluster::raft::Submitter& to,
                             std::string_view type, std::string_view fingerprint,
                             bool remove_hosts);

// Submits every local connector with a fingerprint (rows made before the node joined a
// cluster); the count of submitted rows, also carried by a failure as its detail.
Result<int> BackfillLocalConnectors(const Context& ctx, cluster::raft::Submitter& to,
                                    Repository& repo);

}  // namespace keldra::connectors::registry
