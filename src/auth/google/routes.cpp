/*
 * Binds the Google sign-in handlers to their paths, each with the guards that run for it.
 */
#include "auth/google/routes.h"

namespace keldra::auth::google {

void Register(const http::RouteGroup& api, std::shared_ptr<Service> google,
              const api::middleware::Guards& g) {
  // Start, callback and device start are all held by this one limiter.
  const http::Middleware& limit = g.limiters.Google;
  api.GET("/auth/google/status", http::Bind(google, &Service::HandleStatus), {g.anyone});
  api.GET("/auth/google/start", http::Bind(google, &Service::HandleStart), {g.anyone, limit});
  api.GET("/auth/google/callback", http::Bind(google, &Service::HandleCallback), {g.anyone, limit});
  api.POST("/auth/google/device/start", http::Bind(google, &Service::HandleDeviceStart),
           {g.anyone, limit});
  // Polling has a limiter of its own, since a waiting page repeats this request until the user has
  // entered the code.
  api.POST("/auth/google/device/poll", http::Bind(google, &Service::HandleDevicePoll),
           {g.anyone, g.limiters.GoogleDevicePoll});
  api.GET("/auth/google/config", http::Bind(google, &Service::HandleGetConfig),
          {g.user_or_node, g.admin});
  api.PUT("/auth/google/config", http::Bind(google, &Service::HandlePutConfig),
          {g.user_or_node, g.admin});
}

}  // namespace keldra::auth::google
