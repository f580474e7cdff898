/*
 * Connects the paths under /netbird/node to one shared Handler: GET for the node and its join
 * state, POST for join, leave, cleanup and agent update.
 */
#include "netbird/mesh/routes.h"

namespace keldra::netbird::mesh {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& g) {
  // Passed to each route below; one added without it would lack both guards.
  const std::vector<http::Middleware> admin{g.user_or_node, g.admin};
  api.GET("/netbird/node", http::Bind(h, &Handler::HandleNode), admin);
  api.GET("/netbird/node/join", http::Bind(h, &Handler::HandleJoinState), admin);
  api.POST("/netbird/node/join", http::Bind(h, &Handler::HandleJoin), admin);
  api.POST("/netbird/node/leave", http::Bind(h, &Handler::HandleLeave), admin);
  api.POST("/netbird/node/cleanup", http::Bind(h, &Handler::HandleCleanup), admin);
  api.POST("/netbird/node/agent/update", http::Bind(h, &Handler::HandleUpdate), admin);
}

}  // namespace keldra::netbird::mesh
