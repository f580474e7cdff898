#include "app/backups/module.h"

#include "appbackup/server/runs.h"
#include "appbackup/server/store.h"

namespace keldra::app::backups {

// Local to each node: runs follow this node's jobs, and a filesystem repository is this node's.
module::Schema Schema() {
  return {
      module::TablesStep("failed to migrate application backup runs",
                         {appbackup::server::RunsTable(), appbackup::server::LocalRepoTable()})};
}

}  // namespace keldra::app::backups
