/*
 * Connects the two endpoints to the router: checking a token is open to anyone but limited, while
 * creating an invitation requires the user and admin guards.
 */
#include "auth/invitations/routes.h"

namespace keldra::auth::invitations {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> invitations,
              const api::middleware::Guards& g) {
  api.GET("/invitations/validate", http::Bind(invitations, &Handler::ValidateInvitation),
          {g.anyone, g.limiters.Auth});
  http::RouteGroup group = api.Group("/invitations", {g.user, g.admin});
  group.POST("", http::Bind(invitations, &Handler::CreateInvitation));
}

}  // namespace keldra::auth::invitations
