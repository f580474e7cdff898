#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "connectors/registry/handler.h"
#include "lib/http/router.h"

namespace keldra::connectors::registry {

// The infrastructure connectors under /api/v1/connectors: administrators only.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> connectors,
              const api::middleware::Guards& guards);

}  // namespace keldra::connectors::registry
