#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "lib/http/router.h"
#include "netbird/mesh/service.h"

namespace keldra::netbird::mesh {

// The mesh membership endpoints, administrators only.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> handler,
              const api::middleware::Guards& guards);

}  // namespace keldra::netbird::mesh
