#pragma once

#include "module/entry.h"

// NetBird mesh membership: this node joins the account as client, router or exit peer and
// leaves it again, with its agent run by the deployment controller.
namespace keldra::app::netbirdmesh {

// Its place in the module list: after the NetBird watch, whose snapshots, views and agent reports
// it finds, and which asks it for this machine's agents and peer (netbird::MeshAgents).
module::Entry ModuleEntry();

}  // namespace keldra::app::netbirdmesh
