#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "auth/invitations/handler.h"
#include "lib/http/router.h"

namespace keldra::auth::invitations {

// The invitation check, open behind the sign-in limiter, and the administrator's invitations.
void Register(const http::RouteGroup& api, std::shared_ptr<Handler> invitations,
              const api::middleware::Guards& guards);

}  // namespace keldra::auth::invitations
