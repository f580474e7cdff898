#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "collection/handler.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "metrics/registry/registry.h"

namespace keldra::collection {

// Host metrics: this machine's snapshot for a user, each metric kind's own endpoints for users
// and nodes, and the server's log lines for administrators.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> system,
              metrics::registry::Kinds& kinds, cluster::hosts::Service& hosts,
              const log::Logger& logger, const api::middleware::Guards& guards);

}  // namespace keldra::collection
