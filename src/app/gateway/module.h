#pragma once

#include "module/entry.h"

// The gateway: its route and block stores, the materializer that renders Traefik's files on the
// gateway node, and the administrator service and endpoints.
namespace keldra::app::gateway {

// Its place in the module list: it finds the host registry's table and the connector cipher
// before it, provides its route table (gateway::Repository), its administrator service
// (gateway::engine::Service) and its note of administrators' addresses
// (api::middleware::AdminAddresses), and contributes its part of the cluster node's moments and
// of the metric batches.
module::Entry ModuleEntry();

}  // namespace keldra::app::gateway
