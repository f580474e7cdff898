#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::cluster::hosts {

// How the rows of another package's table follow their host (column host_id).
struct HostRows {
  // When the host is removed its rows go a batch at a time (large tables) rather than with one
  // statement.
  bool purge_in_batches = false;
  // When a duplicate of this machine is merged into row 1, its rows move to row 1 (those that
  // would collide with row 1's own are dropped), are dropped, or stay where they are.
  enum class OnMerge { kMove, kDrop, kKeep };
  OnMerge on_merge = OnMerge::kMove;
};

// A table of another package whose rows belong to a host. It may be missing while its
// subsystem is not installed; the registry skips a missing table.
struct HostOwnedTable {
  std::string name;
  HostRows rows;
};

// Every table whose rows belong to a host, as their owners declare them, in the order a removal
// works through them.
struct HostOwnedList {
  std::vector<HostOwnedTable> tables;

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const HostOwnedTable& t : tables) out.push_back(t.name);
    return out;
  }
};

// Rows deleted per statement when a host's samples are purged.
inline constexpr long long kPurgeBatchSize = 5000;

// Storage of the host registry. Absence is db::kErrRecordNotFound. Every MAC is written in lower
// case, and lookups by MAC lower-case their key, so that one machine has one spelling.
class Repository {
 public:
  virtual ~Repository() = default;

  // Carries an approved pending change into its host row and deletes the change.
  virtual Status ApplyPendingChange(const Context& ctx, std::string_view change_id) = 0;
  // Removes a host with its pending changes and every row keyed by its id. Accepts row 1;
  // refusing that is the callers' task.
  virtual Status DeleteHostCascade(const Context& ctx, HostID host_id) = 0;
  virtual Status DeletePendingChange(const Context& ctx, std::string_view change_id) = 0;
  // Connector-only rows other than row 1 whose external id begins with the prefix.
  virtual Result<std::vector<Host>> FindConnectorOnlyHostsByExternalIDPrefix(
      const Context& ctx, std::string_view prefix) = 0;
  // Connector-only rows whose external id ends with the suffix; an empty suffix matches none.
  virtual Result<std::vector<Host>> FindConnectorOnlyHostsByExternalIDSuffix(
      const Context& ctx, std::string_view suffix) = 0;
  // Row 1 first, then by id.
  virtual Result<std::vector<Host>> GetAllHosts(const Context& ctx) = 0;
  virtual Result<Host> GetHostByExternalID(const Context& ctx, std::string_view external_id) = 0;
  virtual Result<Host> GetHostByHardwareUUID(const Context& ctx,
                                             std::string_view hardware_uuid) = 0;
  virtual Result<Host> GetHostByID(const Context& ctx, HostID host_id) = 0;
  virtual Result<Host> GetHostByMacAddress(const Context& ctx, std::string_view mac) = 0;
  virtual Result<Host> GetHostByOriginAndName(const Context& ctx, std::string_view origin_cluster,
                                              std::string_view name) = 0;
  virtual Result<HostPendingChange> GetPendingChange(const Context& ctx,
                                                     std::string_view change_id) = 0;
  // A row of that name that an agent reports and no connector is linked to.
  virtual Result<Host> GetUnlinkedAgentHostByName(const Context& ctx, std::string_view name) = 0;
  // Pending and rejected changes, oldest first.
  virtual Result<std::vector<HostPendingChange>> ListPendingChanges(const Context& ctx) = 0;
  // The id of the cluster this node belongs to; reports from any other origin are remote.
  virtual void SetLocalClusterID(std::string_view cluster_id) = 0;
  // Undoes what a deleted connector wrote, optionally removing its connector-only rows.
  virtual Status UnlinkConnectorHosts(const Context& ctx, std::string_view external_id_prefix,
                                      bool remove_hosts) = 0;
  virtual Status UpdateDashboardURL(const Context& ctx, HostID host_id, std::string_view url) = 0;
  virtual Status UpdateHostLabelsFromAgentPush(const Context& ctx, HostID host_id,
                                               std::string_view name, std::string_view ipv4) = 0;
  virtual Status UpdateLastSeen(const Context& ctx, HostID host_id) = 0;
  virtual Status UpdateLastSeenAndAgentSession(const Context& ctx, HostID host_id, TimePoint seen,
                                               std::optional<TimePoint> session_started_at) = 0;
  virtual Result<Host> UpsertConnectorHost(const Context& ctx, const ConnectorHostInfo& info) = 0;
  // A machine whose own agent reported through the replicated log; never writes row 1.
  virtual Result<Host> UpsertHost(const Context& ctx, const HostInfo& info) = 0;
  // This machine, always row 1.
  virtual Result<Host> UpsertLocalHost(const Context& ctx, const HostInfo& info) = 0;
  virtual Status UpsertPendingChange(const Context& ctx, const HostPendingChange& change) = 0;
};

struct RepositoryOptions {
  // The clock of every stamp; the system clock when null.
  const Clock* clock = nullptr;
  // Called after each batch statement of a host removal's purge with the table and the rows
  // deleted, outside any database lease. Tests watch the batching through it.
  std::function<void(std::string_view table, long long deleted)> on_purge_batch;
  // The tables whose rows go with a removed host and follow a merged one, in the order they are
  // worked through.
  std::vector<HostOwnedTable> host_owned;
};

std::unique_ptr<Repository> NewRepository(db::Database& db, RepositoryOptions options = {});

// The registry's table as the consensus layer's appliers write it, its rows stamped by
// `command_clock`: one per clock, kept as long as the registry, since a replaced state machine may
// still be finishing an entry with the previous one. Other subsystems' appliers remove machine
// rows too.
class ApplierRepositories {
 public:
  virtual ~ApplierRepositories() = default;
  virtual Repository& ApplierRepo(const Clock& command_clock) = 0;
};

// The IPv4 addresses the registry knows for this site's machines, as stored (empty ones left
// out). Handed to other subsystems that must not cover a machine of their own site.
Result<std::vector<std::string>> MachineAddresses(db::Database& db);
// The ids of every host row; what belongs to any other id is left over from a removed host.
Result<std::set<HostID>> HostIDs(db::Database& db);

}  // namespace keldra::cluster::hosts
