/*
 * Declares the connectors table twice: as a migration step with its failure text, and by name
 * among the tables a database switch carries.
 */
#include "app/integrations/internal.h"

#include "connectors/registry/entities.h"

namespace keldra::app::integrations {

module::Schema Schema() {
  return {module::TablesStep("failed to migrate connectors",
                             {connectors::registry::ConnectorsTable()})};
}

std::vector<module::CarriedTable> CarriedTables() {
  return {{.name = connectors::registry::ConnectorsTable().name}};
}

}  // namespace keldra::app::integrations
