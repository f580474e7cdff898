#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "connectors/pbs/handler.h"
#include "lib/http/router.h"

namespace keldra::connectors::pbs {

// GET /api/v1/pbs: the backup servers' detail, for users and nodes.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> pbs,
              const api::middleware::Guards& guards);

}  // namespace keldra::connectors::pbs
