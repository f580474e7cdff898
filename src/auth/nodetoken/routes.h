#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "auth/nodetoken/handler.h"
#include "lib/http/router.h"

namespace keldra::auth::nodetoken {

// This node's identity (open), minting a node token (behind its limiter) and the key status
// (administrators).
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> tokens,
              const api::middleware::Guards& guards);

}  // namespace keldra::auth::nodetoken
