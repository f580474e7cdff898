#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "lib/http/router.h"
#include "netbird/view/handler.h"

namespace keldra::netbird::view {

// The NetBird views under /api/v1/netbird: the account and the peer check need an
// administrator; the other views any user or node.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> views,
              const api::middleware::Guards& guards);

}  // namespace keldra::netbird::view
