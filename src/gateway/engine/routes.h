#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "gateway/engine/handler.h"
#include "lib/http/router.h"

namespace keldra::gateway::engine {

// The gateway routes under /api/v1, administrators only. Only the endpoints this node can
// answer truthfully are mounted.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& guards);

}  // namespace keldra::gateway::engine
