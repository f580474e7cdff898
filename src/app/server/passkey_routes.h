#pragma once

#include <memory>

#include "app/di/container.h"
#include "auth/handlers/auth_handler.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"

namespace keldra::app::server {

// The passkey endpoints under /api/v1: status and sign-in open (sign-in behind its limiter),
// the rest for a signed-in user or a node token.
void MountPasskeyRoutes(http::RouteGroup& api, di::Container& c,
                        std::shared_ptr<auth::handlers::AuthHandler> auth,
                        const http::Middleware& user_or_node, const http::Middleware& limiter,
                        const log::Logger& logger);

}  // namespace keldra::app::server
