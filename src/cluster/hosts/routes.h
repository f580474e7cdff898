#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "cluster/hosts/handler.h"
#include "lib/http/router.h"

namespace keldra::cluster::hosts {

// The host registry under /api/v1/hosts: listing and this machine for users and nodes, removal
// and the pending changes for administrators.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> hosts,
              const api::middleware::Guards& guards);

}  // namespace keldra::cluster::hosts
