/*
 * Lists the mesh state table in one migration step that carries its own failure message.
 */
#include "app/netbirdmesh/internal.h"

#include "netbird/mesh/state.h"

namespace keldra::app::netbirdmesh {

module::Schema Schema() {
  return {module::TablesStep("failed to migrate netbird mesh state",
                             {netbird::mesh::MeshStateTable()})};
}

}  // namespace keldra::app::netbirdmesh
