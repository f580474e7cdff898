#pragma once

#include <string>
#include <string_view>

#include "gateway/engine/docker_networks.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::gateway::engine {

// The last `lines` lines of the log of the traefik service container of a compose project, as
// the deployment controller runs it; standard output and error interleaved as Docker keeps
// them. Bounded by 5 s.
Result<std::string> TraefikContainerLogs(const Context& ctx, const DockerDaemon& daemon,
                                         std::string_view project, int lines);

}  // namespace keldra::gateway::engine
