#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "app/middleware/middleware.h"
#include "lib/base/result.h"
#include "lib/http/router.h"
#include "lib/http/static_files.h"
#include "lib/log/logger.h"
#include "platform/health/service.h"
#include "platform/tlsca/manager.h"

namespace keldra::app::server {

// A layer that answers every request 401 "Authentication required".
http::Middleware RefuseUnauthenticated();

// What the HTTP engine is built from. Everything must outlive the returned router: its handlers
// keep references.
struct RouterDeps {
  log::Logger logger;
  const config::Config& cfg;
  platform::health::Service& health;
  // The built dashboard: "index.html" and "assets/...".
  const http::FileSet& dashboard;
  // This node's identity for the X-Node-Id header ("cluster/node", or
  // "standalone-<host>/<host>" outside a cluster).
  std::function<std::string()> node_identity;
  // Browser origins of the cluster's other nodes (CORS and connect-src); may be empty.
  app::middleware::OriginSource known_node_origins;
  // The node certificate manager behind the /tls routes; without it they are left out.
  const platform::tlsca::Manager* certificates = nullptr;
  // The access check of administrator-only routes: authentication, then the ADMIN role. Until
  // one is given, such routes answer 401 to everyone.
  http::Middleware admin_only = RefuseUnauthenticated();
};

// Builds the server's one HTTP engine: client-address rules, the API routes, the dashboard's
// files and the answer for paths that name no route. Fails only on a fault in the route table.
Result<std::unique_ptr<http::Router>> setupRouter(const RouterDeps& deps);

// The dashboard file a request path names ("/favicon.ico" gives "favicon.ico"), or nothing when
// the path is not a clean relative path of a file in the set (directories are never files).
std::optional<std::string> resolveFSStaticFile(const http::FileSet& files,
                                               std::string_view url_path);

// True when the path's last element ends in an extension that only static files have, so that
// a missing one answers 404 rather than the dashboard page.
bool pathLooksLikeMissingStaticAsset(std::string_view path);

}  // namespace keldra::app::server
