#pragma once

#include "module/entry.h"

// The infrastructure connectors: the registry and its sealed credentials, the Proxmox VE and
// Proxmox Backup Server pollers, and the wallpaper's photo search.
namespace keldra::app::integrations {

// Its place in the module list. It provides the registry's service
// (connectors::registry::Service), its table (connectors::registry::Repository), its replicated
// writes (connectors::registry::RaftReplicator), the credential cipher
// (connectors::registry::Cipher) and who polls which connector (connectors::registry::Polling);
// it finds the host registry before it and, once the server runs, the cluster node's
// cluster::metricstream::Broadcaster.
module::Entry ModuleEntry();

}  // namespace keldra::app::integrations
