#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/submitter.h"
#include "cluster/raft/wire.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// The replicated commands that write the host registry: their payload records, their appliers
// (registered with the state machine where the process is composed) and their submits.
namespace keldra::cluster::hosts {

// HostUpsert: the host info as an agent reports it. The cluster it came from is the command's
// origin, never a member.
struct HostUpsertPayload : HostInfo {};

constexpr auto Fields(record::Of<HostUpsertPayload>) {
  return std::tuple_cat(
      HostFacts(), std::tuple{raft::wire::F("boot_time", &HostInfo::BootTime, record::kOmitEmpty)});
}

// ConnectorHostUpsert: the host's members and the connector's own at the top level of one object.
struct ConnectorHostUpsertPayload : ConnectorHostInfo {};

constexpr auto Fields(record::Of<ConnectorHostUpsertPayload>) {
  return std::tuple_cat(Fields(record::Of<HostUpsertPayload>{}), ConnectorHostFacts());
}

struct HostDeletePayload {
  std::string HostMAC;
};

constexpr auto Fields(record::Of<HostDeletePayload>) {
  return std::tuple{raft::wire::F("host_mac", &HostDeletePayload::HostMAC)};
}

struct HostLastSeenPayload {
  std::uint64_t HostID = 0;
  TimePoint LastSeen{};
  std::optional<TimePoint> AgentSessionStartedAt;
  std::string Name, IPv4;
};

constexpr auto Fields(record::Of<HostLastSeenPayload>) {
  using P = HostLastSeenPayload;
  using raft::wire::F;
  return std::tuple{
      F("host_id", &P::HostID),
      F("last_seen", &P::LastSeen),
      F("agent_session_started_at", &P::AgentSessionStartedAt, record::kOmitEmpty),
      F("name", &P::Name, record::kOmitEmpty),
      F("ipv4", &P::IPv4, record::kOmitEmpty),
  };
}

// HostPendingUpsert: a change a connector proposes for a host, waiting for an administrator. Its
// change list is carried as the JSON array itself.
struct HostPendingUpsertPayload {
  std::string ChangeID, HostMAC, HostName, Source;
  raft::RawJSON Changes;
  std::string Fingerprint, Status;
};

constexpr auto Fields(record::Of<HostPendingUpsertPayload>) {
  using P = HostPendingUpsertPayload;
  using raft::wire::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("change_id", &P::ChangeID),
      F("host_mac", &P::HostMAC),
      F("host_name", &P::HostName, kOmitEmpty),
      F("source", &P::Source, kOmitEmpty),
      F("changes", &P::Changes, kOmitEmpty),
      F("fingerprint", &P::Fingerprint, kOmitEmpty),
      F("status", &P::Status, kOmitEmpty),
  };
}

// HostPendingDelete and HostPendingApply name the change only.
struct HostPendingDeletePayload {
  std::string ChangeID;
};
struct HostPendingApplyPayload {
  std::string ChangeID;
};

constexpr auto Fields(record::Of<HostPendingDeletePayload>) {
  return std::tuple{raft::wire::F("change_id", &HostPendingDeletePayload::ChangeID)};
}
constexpr auto Fields(record::Of<HostPendingApplyPayload>) {
  return std::tuple{raft::wire::F("change_id", &HostPendingApplyPayload::ChangeID)};
}

// What the applier requires of a pending change before it writes.
Status Check(const HostPendingUpsertPayload& p);

struct CommandsDeps {
  raft::ApplierEnv Env;
  // Built over the appliers' clock (Env.Clock), so every node stores the same times.
  Repository* Repo = nullptr;
};

// Registers the host commands (HostUpsert, HostDelete, HostLastSeen, ConnectorHostUpsert and the
// pending changes) with DeclareFederation's declarations; without a repository only the
// declarations are made.
Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps);
// A machine's record is applied on the hub too; the pending changes stay with their site and are
// kept in its hub's mirror, by change id.
Status DeclareFederation(raft::CommandRegistry& registry);

Status SubmitHostUpsert(const Context& ctx, raft::Submitter& to, const HostInfo& info);
Status SubmitConnectorHostUpsert(const Context& ctx, raft::Submitter& to,
                                 const ConnectorHostInfo& info);
Status SubmitHostDelete(const Context& ctx, raft::Submitter& to, std::string_view mac);
Status SubmitHostPendingUpsert(const Context& ctx, raft::Submitter& to,
                               const HostPendingChange& change);
Status SubmitHostPendingDelete(const Context& ctx, raft::Submitter& to, std::string_view change_id);
Status SubmitHostPendingApply(const Context& ctx, raft::Submitter& to, std::string_view change_id);

// Republish rows of the local table into the log, one submit per row (a connector's row as its
// connector would, an agent's as its agent would), stopping at the first failure; they answer how
// many rows went through (0 with the layer off).
Result<int> BackfillLocalHosts(const Context& ctx, raft::Submitter& to, Repository& hosts);
// Only the hosts of this cluster: this machine, connector hosts, and hosts whose dashboard URL
// is one of this cluster's nodes in the peer catalog.
Result<int> BackfillOwnHosts(const Context& ctx, raft::Submitter& to, Repository& hosts,
                             db::Database& db, const std::string& cluster_id);

// The registry's submits over the replicator of the process.
class ClusterReplicator final : public RaftReplicator {
 public:
  explicit ClusterReplicator(raft::Submitter& to) : to_(to) {}

  bool Enabled() const override { return to_.Enabled(); }
  Status SubmitHostDelete(const Context& ctx, std::string_view mac) override;
  Status SubmitHostPendingApply(const Context& ctx, std::string_view change_id) override;
  Status SubmitHostPendingUpsert(const Context& ctx, const HostPendingChange& change) override;
  Status SubmitHostUpsert(const Context& ctx, const HostInfo& info) override;

 private:
  raft::Submitter& to_;
};

}  // namespace keldra::cluster::hosts

// The codes of the host registry's commands.
namespace keldra::cluster::hosts::command {

using cluster::raft::CommandCode;
inline constexpr CommandCode kHostUpsert{10, "HostUpsert"};
inline constexpr CommandCode kHostDelete{11, "HostDelete"};
inline constexpr CommandCode kHostLastSeen{12, "HostLastSeen"};
inline constexpr CommandCode kConnectorHostUpsert{13, "ConnectorHostUpsert"};
inline constexpr CommandCode kHostPendingUpsert{14, "HostPendingUpsert"};
inline constexpr CommandCode kHostPendingDelete{15, "HostPendingDelete"};
inline constexpr CommandCode kHostPendingApply{16, "HostPendingApply"};

}  // namespace keldra::cluster::hosts::command
