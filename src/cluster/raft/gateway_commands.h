#pragma once

#include "cluster/raft/command_registry.h"

namespace keldra::cluster::raft {

// The gateway's commands, checked like every other and accepted without writing until the
// gateway's tables exist on this release; the gateway's own folder takes them over then.
keldra::Status RegisterGatewayCommands(CommandRegistry& registry, const ApplierEnv& env);

}  // namespace keldra::cluster::raft
