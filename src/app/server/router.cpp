#include "app/server/router.h"

#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "api/middleware/guards.h"
#include "api/middleware/middleware.h"
#include "api/middleware/ratelimit.h"
#include "app/prometheusmetrics/metrics.h"
#include "app/server/server_routes.h"
#include "app/server/swagger_ui.h"
#include "auth/handlers/routes.h"
#include "auth/middleware/auth.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "collection/snapshot_service.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/kind/sample.h"
#include "module/routes.h"
#include "platform/setup/envfile.h"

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

// The exporter's view of the latest snapshot: nothing before the first collection.
std::optional<metrics::kind::Samples> LatestSamples(collection::Service& sys) {
  auto [snap, ok] = sys.Latest();
  if (!ok) return std::nullopt;
  return std::move(snap.Samples);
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

// Forwarding headers are believed only from the listed proxies. A malformed entry ends the list
// there: trusting fewer proxies than meant is the safe side of a typo.
http::TrustedProxies TrustedProxiesOf(const config::Config& cfg) {
  http::TrustedProxies proxies;
  for (const std::string& entry : cfg.TrustedProxies) {
    if (!proxies.Add(entry)) break;
  }
  return proxies;
}

// "*" (or nothing) names no origin in particular, so only this server and its nodes remain.
std::vector<std::string> CrossSiteOrigins(const std::string& allow_origin) {
  if (allow_origin.empty() || allow_origin == "*") return {};
  return {allow_origin};
}

// Access classes. "user": a signed-in user's access token (cookie or bearer). "user or node":
// also a node token minted by another node for one of this node's accounts (the verifier
// arrives with the node keys; until then only access tokens pass).
api::middleware::Guards NewGuards(const RouterDeps& deps) {
  auth::users::UserService& users = *deps.container.Find<auth::users::UserService>();
  auth::users::TokenService& tokens = *deps.container.Find<auth::users::TokenService>();
  const auth::middleware::UserByID user_by_id =
      [&users](const Context& ctx, auth::users::AccountID id) { return users.GetByID(ctx, id); };
  // Every administrator request tells where administrators work from, so that automatic
  // blocking never shuts one out.
  http::Middleware admin = [require = auth::middleware::RequireAdmin(),
                            noted = deps.container.Find<api::middleware::AdminAddresses>()](
                               http::Request& req, http::Response& resp, const http::Next& next) {
    require(req, resp, [&] {
      if (noted != nullptr) noted->NoteAdminAddress(req.client_ip);
      next();
    });
  };
  api::middleware::Guards g{
      .anyone = http::AccessClass("anyone", nullptr),
      .peer = http::AccessClass("peer", nullptr),
      .user = http::AccessClass("user", auth::middleware::AuthJWT(tokens, user_by_id)),
      .admin = http::AccessClass("admin", std::move(admin)),
      .limiters = api::middleware::NewRouteLimiters()};
  // These limiters stand in front of the routes that need no sign-in: their bodies get the
  // stricter limits right after the bucket is drawn.
  const http::Middleware open_body = api::middleware::JSONBodyLimits(http::kOpenRouteJSONLimits);
  for (http::Middleware* open :
       {&g.limiters.Auth, &g.limiters.Google, &g.limiters.GoogleDevicePoll,
        &g.limiters.PasskeyLogin, &g.limiters.RaftJoin, &g.limiters.ReachCheck}) {
    *open = [limit = std::move(*open), open_body](http::Request& req, http::Response& resp,
                                                  const http::Next& next) {
      limit(req, resp, [&] { open_body(req, resp, next); });
    };
  }
  // Without a verifier both classes check the same thing, so they are one layer.
  g.user_or_node = http::AccessClass(
      "user or node",
      deps.node_keys
          ? auth::middleware::AuthJWT(tokens, user_by_id,
                                      {auth::middleware::WithNodeTokens(
                                          deps.node_keys,
                                          [&users](const Context& ctx, std::string_view email) {
                                            return users.GetByEmail(ctx, email);
                                          })})
          : g.user);
  return g;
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

Result<std::unique_ptr<http::Router>> setupRouter(const RouterDeps& deps) {
  auto router = std::make_unique<http::Router>();
  di::Container& c = deps.container;

  router->SetTrustedProxies(TrustedProxiesOf(deps.cfg));
  router->SetRedirectTrailingSlash(true);
  router->RequireAccessClass();

  // Global chain: every request, routed or not, passes these layers in this order before its
  // route's own.
  namespace mw = api::middleware;
  router->Use(mw::Recovery());
  router->Use(mw::LongWrites(mw::DefaultLongWrites()));
  router->Use(mw::SecurityHeaders(deps.cfg.CookieSecure, {deps.known_node_origins}));
  router->Use(mw::NodeIDHeader([identity = c.ServerFacts().identity] {
    auto [cluster, node] = identity();
    return cluster + "/" + node;
  }));
  router->Use(mw::CacheControl());
  router->Use(mw::Gzip());
  // The exporter counts every request it can see: after compression, before the log line.
  std::shared_ptr<prometheusmetrics::Metrics> prometheus;
  if (deps.cfg.PrometheusEnabled) {
    prometheus = prometheusmetrics::New(
        [&sys = *c.Find<collection::Service>()] { return LatestSamples(sys); });
    router->Use(prometheus->GinMiddleware());
  }
  router->Use(mw::LoggingMiddleware(deps.logger));
  // An operator who sets ALLOW_ORIGIN at all (even empty, meaning "*") chooses one fixed
  // origin; otherwise only the cluster's own nodes may call across origins.
  if (deps.cfg.AllowOriginSet) {
    router->Use(mw::CORSMiddleware(deps.cfg.AllowOrigin, deps.cfg.AllowOrigin != "*"));
  } else {
    router->Use(mw::PeerCORSMiddleware(deps.known_node_origins));
  }
  router->Use(mw::ErrorHandler(deps.cfg.Debug, deps.logger));
  // Every body is measured before a handler parses it; the routes anyone may call get the
  // stricter limits on top (NewGuards).
  router->Use(mw::JSONBodyLimits(http::kSignedInJSONLimits));
  router->Use(mw::CrossSiteGuard(CrossSiteOrigins(deps.cfg.AllowOrigin), deps.known_node_origins,
                                 {"/api/v1/auth/login", "/api/v1/auth/register",
                                  "/api/v1/auth/refresh", "/api/v1/setup/complete"}));

  const http::FileSet& files = deps.dashboard;
  deps.logger.Info("Serving embedded frontend", {{"files", files.Size()}});

  // One writer of the .env file for the wizard, the settings routes, the update hooks and the
  // cluster's identity.
  std::shared_ptr<platform::setup::ConfigWriter> env_writer =
      deps.env_writer ? deps.env_writer : config::NewEnvWriter(deps.cfg);
  const mw::Guards guards = NewGuards(deps);
  // What the sign-in routes take from start-up, found when they are mounted.
  if (deps.node_keys) c.Services().Provide<auth::nodetoken::Keys>(*deps.node_keys);
  c.Services().Keep<const auth::handlers::StartHooks>(
      {.local_reset_secret = deps.local_reset_secret, .on_setup_complete = deps.on_setup_complete});
  // Where this node's proposed identity comes from, for the cluster's routes.
  c.Services().Keep<const platform::setup::HintSources>(HintSourcesOf(deps.cfg));
  http::RouteGroup api = router->Group("/api/v1");
  const module::Web web{.root = *router, .api = api, .guards = guards};
  for (const module::Routes& mount : {
           ServerRoutes(deps, prometheus),
           SetupRoutes(deps, env_writer),
           SettingsRoutes(deps, env_writer),
           c.ListedRoutes(),
       }) {
    mount(web);
  }

  // The API documentation lives beside the API, on the engine's root.
  router->GET("/swagger/*any", SwaggerHandler(), {guards.anyone});
  http::Handler assets = AssetsHandler(files);
  router->GET("/assets/*filepath", assets, {guards.anyone});
  router->HEAD("/assets/*filepath", assets, {guards.anyone});
  router->NoRoute(NoRouteHandler(files));

  if (auto st = router->Err(); !st) return Fail(st.error());
  return router;
}

}  // namespace keldra::app::server
