/*
 * Binds each NetBird path to one method of a shared Handler and sets its guards; the reads take
 * the user-or-node guard alone, except the account view, which adds the admin guard, as does the
 * POST for a peer check.
 */
#include "netbird/view/routes.h"

namespace keldra::netbird::view {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> views,
              const api::middleware::Guards& g) {
  api.GET("/netbird", http::Bind(views, &Handler::HandleAccount), {g.user_or_node, g.admin});
  api.GET("/netbird/hosts", http::Bind(views, &Handler::HandleHosts), {g.user_or_node});
  api.GET("/netbird/peer", http::Bind(views, &Handler::HandlePeer), {g.user_or_node});
  api.GET("/netbird/health", http::Bind(views, &Handler::HandleHealth), {g.user_or_node});
  api.GET("/netbird/mesh", http::Bind(views, &Handler::HandleMesh), {g.user_or_node});
  api.POST("/netbird/peer/check", http::Bind(views, &Handler::HandleCheck),
           {g.user_or_node, g.admin});
}

}  // namespace keldra::netbird::view
