/*
 * Binds four gateway endpoints to methods of one shared handler, each behind the same two guards,
 * the user or node check listed before the administrator check. Adoption is addressed by service
 * id, release by route id.
 */
#include "netbird/publish/routes.h"

namespace keldra::netbird::publish {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& g) {
  const std::vector<http::Middleware> admin{g.user_or_node, g.admin};
  api.GET("/gateway/netbird-services", http::Bind(h, &Handler::HandleListServices), admin);
  api.POST("/gateway/netbird-services/:id/adopt", http::Bind(h, &Handler::HandleAdopt), admin);
  api.POST("/gateway/routes/:route_id/netbird-release", http::Bind(h, &Handler::HandleRelease),
           admin);
  api.POST("/gateway/netbird/resolve-target", http::Bind(h, &Handler::HandleResolveTarget), admin);
}

}  // namespace keldra::netbird::publish
