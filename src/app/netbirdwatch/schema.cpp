#include "app/netbirdwatch/internal.h"

#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/store.h"

namespace keldra::app::netbirdwatch {

// Local to each node: snapshots arrive in the metric batch, never as commands.
module::Schema Schema() {
  return {module::TablesStep("failed to migrate netbird snapshots",
                             {netbird::SnapshotsTable(), netbird::AgentsTable(),
                              netbird::PeerHomesTable(), netbird::probe::ProbesTable()})};
}

// Their rows stay where they are when a duplicate of this machine is merged into row 1.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables() {
  const cluster::hosts::HostRows kept{.purge_in_batches = false,
                                      .on_merge = cluster::hosts::HostRows::OnMerge::kKeep};
  return {{netbird::AgentsTable().name, kept}, {netbird::PeerHomesTable().name, kept}};
}

}  // namespace keldra::app::netbirdwatch
