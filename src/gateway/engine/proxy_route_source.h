#pragma once

#include "gateway/engine/config.h"
#include "gateway/model/repository.h"
#include "lib/log/logger.h"
#include "metrics/docker/proxy_routes.h"

namespace keldra::gateway::engine {

// The routes the gateway publishes, as the container view matches them against containers to
// show their public URLs. A gateway that is off, or a store that cannot be read, gives none.
// Wildcard and passthrough routes name no single address a container answers on, and are left
// out. The store and the repository must outlive the source.
metrics::docker::ProxyRouteSource NewProxyRouteSource(const ConfigStore& config, Repository& routes,
                                                      log::Logger logger);

}  // namespace keldra::gateway::engine
