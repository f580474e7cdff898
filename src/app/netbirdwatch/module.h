#pragma once

#include "module/entry.h"

// NetBird: the account poller, the agents' reports, the probes, who holds which snapshot in the
// cluster, and the views and peer check built on them.
namespace keldra::app::netbirdwatch {

// Its place in the module list: it finds the connector registry and the host registry's table
// before it, and the mesh, listed after it, once that is built; it provides the account
// snapshots (netbird::Store), the agents' reports (netbird::AgentStore), the views
// (netbird::view::Service) and a hook on every poll (netbird::SnapshotNotices).
module::Entry ModuleEntry();

}  // namespace keldra::app::netbirdwatch
