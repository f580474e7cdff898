#pragma once

#include "module/entry.h"

// This node as a member of a cluster: turning the consensus layer on (and off, wiping, resetting
// and re-attaching it), the metric stream and the bridge between clusters it runs, and the loops
// that keep a cluster's membership, peer catalog, token secrets and bridge uplink in line.
namespace keldra::app::clusternode {

// Its place in the module list, the last: it finds every module before it, registers their
// commands whenever the layer turns on, and turns the layer on at start when its settings say
// so. It finds what it backfills and writes of the host registry, the accounts and the connector
// registry by type (their tables and services).
module::Entry ModuleEntry();

}  // namespace keldra::app::clusternode
