#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/middleware/middleware.h"
#include "app/config/config.h"
#include "app/di/container.h"
#include "auth/nodetoken/keys.h"
#include "lib/base/result.h"
#include "lib/http/router.h"
#include "lib/http/static_files.h"
#include "lib/log/logger.h"
#include "platform/setup/envfile.h"
#include "platform/tlsca/manager.h"

namespace keldra::app::server {

// What the HTTP engine is built from. Everything must outlive the returned router: its handlers
// keep references.
struct RouterDeps {
  log::Logger logger;
  // The one writer of the .env file.
  std::shared_ptr<platform::setup::ConfigWriter> env_writer;
  const config::Config& cfg;
  // The composition root: repositories, core services, this node's identity.
  di::Container& container;
  // The built dashboard: "index.html" and "assets/...".
  const http::FileSet& dashboard;
  // Browser origins of the cluster's other nodes (CORS and connect-src); may be empty.
  api::middleware::OriginSource known_node_origins;
  // The node certificate manager behind the /tls routes; without it they are left out.
  const platform::tlsca::Manager* certificates = nullptr;
  // This node's node-token keys; without them only access tokens are admitted and the node-token
  // routes are left out.
  auth::nodetoken::Keys* node_keys = nullptr;
  // The per-start secret the local password reset must present (empty: refused).
  std::string local_reset_secret;
  // Run once the first account exists, while the installation is still being set up; empty
  // once users exist.
  std::function<void()> on_setup_complete;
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
