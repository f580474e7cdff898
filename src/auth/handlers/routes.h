#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/middleware/guards.h"
#include "auth/handlers/auth_handler.h"
#include "auth/handlers/users_handler.h"
#include "lib/http/router.h"

namespace keldra::auth::handlers {

// What start-up hands the sign-in routes besides the services.
struct StartHooks {
  // The per-start secret the local password reset must present (empty: refused).
  std::string local_reset_secret;
  // Run once the first account exists, while the installation is still being set up.
  std::function<void()> on_setup_complete;
};

// Sign-in (register, login, refresh, logout, the local reset) under /api/v1/auth, the open ones
// behind one shared limiter, and the accounts under /api/v1/users. `on_setup_complete`, when
// set, runs once a registration has really made an account.
void Register(const http::RouteGroup& api, std::shared_ptr<AuthHandler> auth,
              std::shared_ptr<UsersHandler> users, const api::middleware::Guards& guards,
              std::function<void()> on_setup_complete);

}  // namespace keldra::auth::handlers
