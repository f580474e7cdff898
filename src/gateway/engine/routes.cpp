#include "gateway/engine/routes.h"

namespace keldra::gateway::engine {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> h,
              const api::middleware::Guards& g) {
  const std::vector<http::Middleware> admin{g.user_or_node, g.admin};
  api.GET("/gateway", http::Bind(h, &Handler::GetState), admin);
  api.PUT("/gateway/config", http::Bind(h, &Handler::SetConfig), admin);
  api.GET("/gateway/files", http::Bind(h, &Handler::Files), admin);
  api.POST("/gateway/routes", http::Bind(h, &Handler::CreateRoute), admin);
  api.PUT("/gateway/routes/:route_id", http::Bind(h, &Handler::UpdateRoute), admin);
  api.DELETE("/gateway/routes/:route_id", http::Bind(h, &Handler::DeleteRoute), admin);
  api.POST("/gateway/import", http::Bind(h, &Handler::Import), admin);
  api.GET("/gateway/blocks", http::Bind(h, &Handler::ListBlocks), admin);
  api.GET("/gateway/preflight", http::Bind(h, &Handler::Preflight), admin);
  api.GET("/gateway/docker-networks", http::Bind(h, &Handler::DockerNetworks), admin);
  api.GET("/gateway/connections", http::Bind(h, &Handler::Connections), admin);
  api.GET("/gateway/logs", http::Bind(h, &Handler::Logs), admin);
}

}  // namespace keldra::gateway::engine
