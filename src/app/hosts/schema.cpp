#include "app/hosts/module.h"

#include "app/database/migrate.h"
#include "cluster/hosts/schema.h"
#include "cluster/hosts/entities.h"

namespace keldra::app::hosts {

database::Schema Schema() {
  return {
      database::TablesStep("failed to migrate hosts",
                           {cluster::hosts::HostsTable(), cluster::hosts::PendingChangesTable()}),
      {"failed to relax hosts.name unique index", cluster::hosts::RelaxHostsNameUniqueIndex},
  };
}

}  // namespace keldra::app::hosts
