#pragma once

#include <string>
#include <string_view>

#include "cluster/hosts/repository.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/submitter.h"
#include "cluster/raft/wire.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// The replicated commands that write the connector table: their payload records, their appliers
// (registered with the state machine where the process is composed), what they tell the
// federation, and their submits.
namespace keldra::connectors::registry {

// ConnectorUpsert: the replicated form of a row, its configuration, never its id, status or times.
struct ConnectorUpsertPayload {
  std::string Type, Endpoint, TokenID;
  cluster::raft::ByteString SecretEnc;
  bool SkipTLSVerify = false;
  std::string Fingerprint, Config;
  bool Enabled = false;
  std::string PollerNode;
};

constexpr auto Fields(record::Of<ConnectorUpsertPayload>) {
  using P = ConnectorUpsertPayload;
  using cluster::raft::wire::F;
  return std::tuple{
      F("type", &P::Type),
      F("endpoint", &P::Endpoint),
      F("token_id", &P::TokenID),
      F("secret_enc", &P::SecretEnc),
      F("skip_tls_verify", &P::SkipTLSVerify),
      F("fingerprint", &P::Fingerprint),
      F("config", &P::Config, record::kOmitEmpty),
      F("enabled", &P::Enabled),
      F("poller_node", &P::PollerNode, record::kOmitEmpty),
  };
}

struct ConnectorDeletePayload {
  std::string Type, Fingerprint;
  bool RemoveHosts = false;
};

constexpr auto Fields(record::Of<ConnectorDeletePayload>) {
  using P = ConnectorDeletePayload;
  using cluster::raft::wire::F;
  return std::tuple{
      F("type", &P::Type),
      F("fingerprint", &P::Fingerprint),
      F("remove_hosts", &P::RemoveHosts),
  };
}

// What the appliers require before they write.
Status Check(const ConnectorUpsertPayload& p);
Status Check(const ConnectorDeletePayload& p);

// Connector types whose records every cluster of a federation shares; the others stay with their
// site and reach the hub only as the mirror's copy.
bool IsSharedConnectorType(std::string_view type);

// A connector upsert's payload as it may leave its cluster when the connector stays local: no
// secret and no polling node.
Result<std::string> StripConnectorSecret(std::string_view payload);

// Both codes are shared by the federation for the shared types and kept with their site (in the
// hub's mirror, without the secret) for the others.
Status DeclareFederation(cluster::raft::CommandRegistry& registry);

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

// Registers both commands with DeclareFederation's declarations.
Status RegisterCommands(cluster::raft::CommandRegistry& registry, const CommandsDeps& deps);

// The replicated form of a row: its configuration, never its id, status or times.
ConnectorUpsertPayload UpsertPayload(const Connector& c);
Status SubmitConnectorUpsert(const Context& ctx, cluster::raft::Submitter& to, const Connector& c);
Status SubmitConnectorDelete(const Context& ctx, cluster::raft::Submitter& to,
                             std::string_view type, std::string_view fingerprint,
                             bool remove_hosts);

// Submits every local connector with a fingerprint (rows made before the node joined a
// cluster); the count of submitted rows, also carried by a failure as its detail.
Result<int> BackfillLocalConnectors(const Context& ctx, cluster::raft::Submitter& to,
                                    Repository& repo);

}  // namespace keldra::connectors::registry

// The codes of the connector commands.
namespace keldra::connectors::registry::command {

using cluster::raft::CommandCode;
inline constexpr CommandCode kConnectorUpsert{80, "ConnectorUpsert"};
inline constexpr CommandCode kConnectorDelete{81, "ConnectorDelete"};

}  // namespace keldra::connectors::registry::command
