/*
 * Gives the registry's migration steps, with both tables before the name index is relaxed, and
 * names the hosts table, without the pending changes, for a database switch.
 */
#include "app/hosts/internal.h"

#include "cluster/hosts/entities.h"
#include "cluster/hosts/schema.h"

namespace keldra::app::hosts {

module::Schema Schema() {
  return {
      module::TablesStep("failed to migrate hosts",
                         {cluster::hosts::HostsTable(), cluster::hosts::PendingChangesTable()}),
      {"failed to relax hosts.name unique index", cluster::hosts::RelaxHostsNameUniqueIndex},
  };
}

std::vector<module::CarriedTable> CarriedTables() {
  return {{.name = cluster::hosts::HostsTable().name}};
}

}  // namespace keldra::app::hosts
