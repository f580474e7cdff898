#include "app/netbirdwatch/module.h"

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

}  // namespace keldra::app::netbirdwatch
