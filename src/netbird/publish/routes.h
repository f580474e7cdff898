#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "lib/http/router.h"
#include "netbird/publish/handler.h"

namespace keldra::netbird::publish {

// The publishing endpoints under /api/v1, administrators only.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& guards);

}  // namespace keldra::netbird::publish
