#include "connectors/registry/routes.h"

namespace keldra::connectors::registry {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> c,
              const api::middleware::Guards& g) {
  http::RouteGroup group = api.Group("/connectors", {g.user, g.admin});
  group.GET("", http::Bind(c, &Handler::List));
  group.POST("", http::Bind(c, &Handler::CreateProxmox));
  group.POST("/proxmox/test", http::Bind(c, &Handler::TestProxmox));
  group.POST("/netbird", http::Bind(c, &Handler::CreateNetBird));
  group.POST("/netbird/test", http::Bind(c, &Handler::TestNetBird));
  group.POST("/pbs", http::Bind(c, &Handler::CreatePBS));
  group.POST("/pbs/test", http::Bind(c, &Handler::TestPBS));
  group.POST("/pexels", http::Bind(c, &Handler::SavePexels));
  group.PATCH("/:id", http::Bind(c, &Handler::Update));
  group.DELETE("/:id", http::Bind(c, &Handler::Delete));
  group.POST("/:id/sync", http::Bind(c, &Handler::Sync));
}

}  // namespace keldra::connectors::registry
