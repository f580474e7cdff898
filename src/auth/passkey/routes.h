#pragma once

#include <memory>

#include "api/middleware/guards.h"
#include "auth/passkey/service.h"
#include "lib/http/router.h"

namespace keldra::auth::passkey {

// The passkey endpoints under /api/v1/auth: status and sign-in open (sign-in behind its
// limiter), the rest for a signed-in user or a node token.
void Register(const http::RouteGroup& api, std::shared_ptr<Service> passkeys,
              const api::middleware::Guards& guards);

}  // namespace keldra::auth::passkey
