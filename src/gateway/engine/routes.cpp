#include "gateway/engine/routes.h"

#include "api/middleware/ratelimit.h"
#include "auth/middleware/auth.h"
#include "gateway/importer/import.h"

namespace keldra::gateway::engine {

namespace {

// The import's document may be 1 MiB, and its JSON envelope escapes it: one byte can become six
// ("\u0001"), and a client that escapes everything outside ASCII spends six on each of those too.
// Every document the importer could take (or refuse with its own clear text) must reach it, so
// the route's bound is the worst case plus room for the envelope's other members.
constexpr std::size_t kImportBodyLimit = 6 * importer::kMaxDocumentBytes + (64 << 10);

}  // namespace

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
  api.SetBodyLimit("POST", "/gateway/import", kImportBodyLimit);
  api.GET("/gateway/blocks", http::Bind(h, &Handler::ListBlocks), admin);
  api.GET("/gateway/preflight", http::Bind(h, &Handler::Preflight), admin);
  api.GET("/gateway/docker-networks", http::Bind(h, &Handler::DockerNetworks), admin);
  api.GET("/gateway/connections", http::Bind(h, &Handler::Connections), admin);
  api.GET("/gateway/autoblock", http::Bind(h, &Handler::GetAutoBlock), admin);
  api.PUT("/gateway/autoblock", http::Bind(h, &Handler::SetAutoBlock), admin);
  api.POST("/gateway/blocks", http::Bind(h, &Handler::CreateBlock), admin);
  api.DELETE("/gateway/blocks/:block_id", http::Bind(h, &Handler::DeleteBlock), admin);
  api.GET("/gateway/targets", http::Bind(h, &Handler::Targets), admin);
  // The two checks dial or have outside services dial addresses an administrator types; each
  // account gets its own small allowance, after the role check, so that one session cannot
  // turn this node into a port scanner.
  auto per_admin = [](const http::Request& req) {
    auto id = auth::middleware::UserIDFrom(req);
    return id ? "account:" + std::to_string(*id) : std::string();
  };
  api.POST("/gateway/check", http::Bind(h, &Handler::CheckTarget),
           {g.user_or_node, g.admin, api::middleware::RateLimitMiddleware(10, 1.0 / 3, per_admin)});
  api.POST("/gateway/check-public", http::Bind(h, &Handler::CheckPublic),
           {g.user_or_node, g.admin, api::middleware::RateLimitMiddleware(3, 1.0 / 30, per_admin)});
  api.GET("/gateway/logs", http::Bind(h, &Handler::Logs), admin);
}

}  // namespace keldra::gateway::engine
