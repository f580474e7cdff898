#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "auth/google/service.h"
#include "lib/http/router.h"

namespace keldra::auth::google {

// Google sign-in under /api/v1/auth/google: the status open, the sign-in steps behind their
// limiters, the configuration for administrators.
void Register(const http::RouteGroup& api, std::shared_ptr<Service> google,
              const api::middleware::Guards& guards);

}  // namespace keldra::auth::google
