#include "app/server/router.h"

#include <array>

#include <nlohmann/json.hpp>

#include "app/middleware/middleware.h"
#include "app/server/swagger_ui.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/env/env.h"
#include "platform/health/handler.h"
#include "platform/tlsca/handler.h"

namespace keldra::app::server {

namespace {

// Asset names carry a hash of their content, so a browser may keep them for good.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// The shell and any other dashboard file keep their names across releases: revalidate each load.
constexpr std::string_view kRevalidate = "no-cache";

bool IsGetOrHead(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

void NotFoundEmpty(http::Response& resp) {
  resp.status = 404;
  resp.body.clear();
  resp.headers.Remove("Content-Type");
  // A missing hashed asset may exist after the next deploy (or on the node with the newer
  // release); a year-long cached 404 would break that page in the browser until then.
  resp.headers.Set("Cache-Control", kRevalidate);
}

http::Handler AssetsHandler(const http::FileSet& files) {
  http::Handler serve = http::StaticHandler(
      files, "assets", "filepath", http::ServeOptions{.cache_control = std::string(kImmutable)});
  return [serve = std::move(serve)](http::Request& req, http::Response& resp) {
    serve(req, resp);
    if (resp.status == 404) NotFoundEmpty(resp);
  };
}

void ServeIndex(const http::FileSet& files, http::Response& resp) {
  const http::EmbeddedFile* index = files.Find("index.html");
  if (!index) return NotFoundEmpty(resp);
  resp.status = 200;
  resp.headers.Set("Content-Type", index->content_type);
  resp.headers.Set("Cache-Control", kRevalidate);
  resp.body.assign(index->data);
}

// Everything that matches no route: unknown API paths, files at the dashboard's root, the
// dashboard's own pages (which the browser-side router resolves), and missing files.
http::Handler NoRouteHandler(const http::FileSet& files) {
  return [&files](http::Request& req, http::Response& resp) {
    if (req.path.starts_with("/api/")) {
      resp.SetJSON(404, R"({"error":"API endpoint not found"})");
      return;
    }
    if (IsGetOrHead(req)) {
      if (auto name = resolveFSStaticFile(files, req.path)) {
        if (*name == "index.html" || name->ends_with("/index.html")) {
          // The shell has one address, the directory's; keep the query for the page.
          std::string location = "./";
          if (!req.raw_query.empty()) location += "?" + req.raw_query;
          resp.Redirect(301, location);
          resp.body.clear();
          return;
        }
        http::ServeFile(req, resp, *files.Find(*name),
                        http::ServeOptions{.cache_control = std::string(kRevalidate)});
        return;
      }
    }
    if (!req.path.starts_with("/assets/") && !pathLooksLikeMissingStaticAsset(req.path)) {
      ServeIndex(files, resp);
      return;
    }
    NotFoundEmpty(resp);
  };
}

}  // namespace

std::optional<std::string> resolveFSStaticFile(const http::FileSet& files,
                                               std::string_view url_path) {
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  if (url_path.empty()) return std::nullopt;
  std::string clean = path::Clean(url_path);
  if (clean.empty() || clean.front() == '/' || clean.back() == '/') return std::nullopt;
  for (std::string_view element : strings::Split(clean, "/")) {
    if (element.empty() || element == "." || element == "..") return std::nullopt;
  }
  if (!files.Find(clean)) return std::nullopt;
  return clean;
}

bool pathLooksLikeMissingStaticAsset(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return false;
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 16> kAssetExtensions = {
      ".js",  ".css", ".gif",  ".ico",  ".jpg",  ".map",  ".png",   ".svg",
      ".ttf", ".txt", ".jpeg", ".json", ".webp", ".woff", ".woff2", ".webmanifest",
  };
  const std::string ext = strings::ToLower(last.substr(dot));
  for (std::string_view known : kAssetExtensions) {
    if (ext == known) return true;
  }
  return false;
}

http::Middleware RefuseUnauthenticated() {
  return [](http::Request&, http::Response& resp, const http::Next&) {
    resp.SetJSON(401, R"({"code":"unauthorized","error":"Authentication required"})");
  };
}

Result<std::unique_ptr<http::Router>> setupRouter(const RouterDeps& deps) {
  auto router = std::make_unique<http::Router>();

  // Forwarding headers are believed only from the listed proxies. A malformed entry ends the
  // list there: trusting fewer proxies than meant is the safe side of a typo.
  http::TrustedProxies proxies;
  for (const std::string& entry : deps.cfg.TrustedProxies) {
    if (!proxies.Add(entry)) break;
  }
  router->SetTrustedProxies(std::move(proxies));
  router->SetRedirectTrailingSlash(true);

  // Global chain: every request, routed or not, passes these layers in this order before its
  // route's own.
  namespace mw = app::middleware;
  router->Use(mw::Recovery());
  router->Use(mw::LongWrites(mw::DefaultLongWrites()));
  router->Use(mw::SecurityHeaders(deps.cfg.CookieSecure, {deps.known_node_origins}));
  router->Use(mw::NodeIDHeader(deps.node_identity));
  router->Use(mw::CacheControl());
  router->Use(mw::Gzip());
  // The Prometheus request counter joins here, when enabled, with the exporter.
  router->Use(mw::LoggingMiddleware(deps.logger));
  // An operator who sets ALLOW_ORIGIN at all (even empty, meaning "*") chooses one fixed
  // origin; otherwise only the cluster's own nodes may call across origins.
  if (env::Lookup("ALLOW_ORIGIN")) {
    router->Use(mw::CORSMiddleware(deps.cfg.AllowOrigin, deps.cfg.AllowOrigin != "*"));
  } else {
    router->Use(mw::PeerCORSMiddleware(deps.known_node_origins));
  }
  router->Use(mw::ErrorHandler(deps.cfg.Debug, deps.logger));

  const http::FileSet& files = deps.dashboard;
  deps.logger.Info("Serving embedded frontend", {{"files", files.Size()}});

  auto health = std::make_shared<platform::health::Handler>(deps.logger, deps.health);

  http::RouteGroup api = router->Group("/api/v1");
  // Open routes: no authentication, no limiter. The throttled routes take the instances of
  // app::middleware::NewRouteLimiters(), created once here in their fixed order, as their first
  // route layer (api.POST(path, handler, {limiters.Auth})), in front of any role check.
  api.GET("/health",
          [health](http::Request& req, http::Response& resp) { health->HandleHealth(req, resp); });
  if (deps.certificates) {
    // The downloads hold only the public certificate, so a device can fetch it before it trusts
    // this server; the status is for administrators.
    auto tls = std::make_shared<platform::tlsca::Handler>(*deps.certificates);
    api.GET("/tls/ca",
            [tls](http::Request& req, http::Response& resp) { tls->HandleCA(req, resp); });
    api.GET("/tls/ca.mobileconfig", [tls](http::Request& req, http::Response& resp) {
      tls->HandleMobileConfig(req, resp);
    });
    api.GET("/tls/status",
            [tls](http::Request& req, http::Response& resp) { tls->HandleStatus(req, resp); },
            {deps.admin_only});
  }

  // The API documentation lives beside the API, on the engine's root.
  router->GET("/swagger/*any", SwaggerHandler());

  http::Handler assets = AssetsHandler(files);
  router->GET("/assets/*filepath", assets);
  router->HEAD("/assets/*filepath", assets);
  router->NoRoute(NoRouteHandler(files));

  if (auto st = router->Err(); !st) return Fail(st.error());
  return router;
}

}  // namespace keldra::app::server
