/*
 * Maps the passkey URLs to one shared Service, so that a begin call and its finish meet in the
 * same in-memory set of ceremonies. Both sign-in posts pass through the same limiter, while the
 * listing, deletion and registration routes rely on the guard to establish who is calling.
 */
#include "auth/passkey/routes.h"

namespace keldra::auth::passkey {

void Register(const http::RouteGroup& api, std::shared_ptr<Service> s,
              const api::middleware::Guards& g) {
  const http::Middleware& limit = g.limiters.PasskeyLogin;
  api.GET("/auth/passkey/status", http::Bind(s, &Service::HandleStatus), {g.anyone});
  api.POST("/auth/passkey/login/begin", http::Bind(s, &Service::HandleLoginBegin),
           {g.anyone, limit});
  api.POST("/auth/passkey/login/finish", http::Bind(s, &Service::HandleLoginFinish),
           {g.anyone, limit});
  api.GET("/auth/passkeys", http::Bind(s, &Service::HandleList), {g.user_or_node});
  api.DELETE("/auth/passkeys/:credential_id", http::Bind(s, &Service::HandleDelete),
             {g.user_or_node});
  api.POST("/auth/passkey/register/begin", http::Bind(s, &Service::HandleRegisterBegin),
           {g.user_or_node});
  api.POST("/auth/passkey/register/finish", http::Bind(s, &Service::HandleRegisterFinish),
           {g.user_or_node});
}

}  // namespace keldra::auth::passkey
