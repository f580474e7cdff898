#pragma once

#include "module/entry.h"

// The host registry (this machine is row 1; other nodes' hosts arrive through the cluster), the
// node alerts the peers report, and the liveness answer of /health built on the registry.
namespace keldra::app::hosts {

// Its place in the module list. It binds the operator's host settings over the live settings the
// root provides and provides them (cluster::hosts::SettingsSource), the registry's table
// (cluster::hosts::Repository) and its appliers' (cluster::hosts::ApplierRepositories), the
// registry's service (cluster::hosts::Service), the peers' node alerts
// (cluster::hosts::NodeAlertStore) and the liveness answer (platform::health::Service), and finds
// the network view and the kinds of the host metrics before it and every listed subsystem's
// host-owned tables (cluster::hosts::HostOwnedTable), which the entries contribute before anything
// is built. It contributes its replicated commands.
module::Entry ModuleEntry();

}  // namespace keldra::app::hosts
