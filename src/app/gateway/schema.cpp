#include "app/gateway/module.h"

#include "app/database/migrate.h"
#include "gateway/model/schema.h"
#include "gateway/model/entities.h"

namespace keldra::app::gateway {

database::Schema Schema() {
  return {
      {"failed to rename gateway_blocks.c_id_r", ::keldra::gateway::RenameGatewayBlockCIDR},
      database::TablesStep("failed to migrate gateway routes",
                           {::keldra::gateway::RoutesTable(), ::keldra::gateway::BlocksTable()}),
  };
}

}  // namespace keldra::app::gateway
