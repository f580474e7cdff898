/*
 * Gives the module system the gateway's routes and blocks tables, as ordered schema steps and as
 * names to carry, both taken from the same table definitions.
 */
#include "app/gateway/internal.h"

#include "gateway/model/entities.h"
#include "gateway/model/schema.h"

namespace keldra::app::gateway {

module::Schema Schema() {
  // The rename is listed ahead of the table step.
  return {
      {"failed to rename gateway_blocks.c_id_r", ::keldra::gateway::RenameGatewayBlockCIDR},
      module::TablesStep("failed to migrate gateway routes",
                         {::keldra::gateway::RoutesTable(), ::keldra::gateway::BlocksTable()}),
  };
}

std::vector<module::CarriedTable> CarriedTables() {
  return {{.name = ::keldra::gateway::RoutesTable().name},
          {.name = ::keldra::gateway::BlocksTable().name}};
}

}  // namespace keldra::app::gateway
