#include "app/backups/internal.h"

#include "appbackup/server/runs.h"
#include "appbackup/server/store.h"

namespace keldra::app::backups {

// Local to each node: runs follow this node's jobs, and a filesystem repository is this node's.
module::Schema Schema() {
  return {
      module::TablesStep("failed to migrate application backup runs",
                         {appbackup::server::RunsTable(), appbackup::server::LocalRepoTable()})};
}

// A duplicate of this machine merged into row 1 takes its runs along.
std::vector<cluster::hosts::HostOwnedTable> HostOwnedTables() {
  return {{appbackup::server::RunsTable().name,
           {.purge_in_batches = false, .on_merge = cluster::hosts::HostRows::OnMerge::kMove}}};
}

}  // namespace keldra::app::backups
