#include "app/netbirdmesh/module.h"

#include "app/database/migrate.h"
#include "netbird/mesh/state.h"

namespace keldra::app::netbirdmesh {

database::Schema Schema() {
  return {database::TablesStep("failed to migrate netbird mesh state",
                               {netbird::mesh::MeshStateTable()})};
}

}  // namespace keldra::app::netbirdmesh
