/*
 * Binds one shared handler to the node identity and node token endpoints and gives each route the
 * guards that decide who may call it.
 */
#include "auth/nodetoken/routes.h"

namespace keldra::auth::nodetoken {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> tokens,
              const api::middleware::Guards& g) {
  api.GET("/node/identity", http::Bind(tokens, &Handler::HandleIdentity), {g.anyone});
  api.POST("/auth/node-token", http::Bind(tokens, &Handler::HandleMint),
           {g.user_or_node, g.limiters.NodeToken});
  api.GET("/auth/node-token/status", http::Bind(tokens, &Handler::HandleStatus),
          {g.user_or_node, g.admin});
}

}  // namespace keldra::auth::nodetoken
