#include "app/server/router.h"

#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/middleware/middleware.h"
#include "api/middleware/ratelimit.h"
#include "app/configdump/configdump.h"
#include "app/help/help.h"
#include "app/prometheusmetrics/metrics.h"
#include "app/server/passkey_routes.h"
#include "app/server/secrets.h"
#include "app/server/swagger_ui.h"
#include "app/server/tls.h"
#include "app/server/version_route.h"
#include "app/settings/handler.h"
#include "app/setup/handler.h"
#include "auth/google/service.h"
#include "auth/handlers/auth_handler.h"
#include "auth/handlers/users_handler.h"
#include "auth/invitations/handler.h"
#include "auth/middleware/auth.h"
#include "auth/nodetoken/handler.h"
#include "cluster/hosts/handler.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/forward.h"
#include "collection/handler.h"
#include "connectors/pbs/handler.h"
#include "connectors/registry/handler.h"
#include "connectors/wallpaper/handler.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/registry/registry.h"
#include "netbird/view/handler.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/health/handler.h"
#include "platform/hostnet/hostnet.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"
#include "platform/setup/pgtest.h"
#include "platform/stream/handler.h"
#include "platform/tlsca/handler.h"
#include "platform/update/service.h"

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

std::shared_ptr<platform::setup::ConfigWriter> NewEnvWriter(const config::Config& cfg) {
  return std::make_shared<platform::setup::ConfigWriter>(
      cfg.Setup.env_file,
      [launch = cfg.Setup.launch_env](std::string_view name) -> std::optional<std::string> {
        auto it = launch.find(name);
        if (it == launch.end()) return std::nullopt;
        return it->second;
      });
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
  namespace mw = api::middleware;
  router->Use(mw::Recovery());
  router->Use(mw::LongWrites(mw::DefaultLongWrites()));
  router->Use(mw::SecurityHeaders(deps.cfg.CookieSecure, {deps.known_node_origins}));
  router->Use(mw::NodeIDHeader([&c = deps.container] {
    auto [cluster, node] = c.NodeIdentity();
    return cluster + "/" + node;
  }));
  router->Use(mw::CacheControl());
  router->Use(mw::Gzip());
  // The exporter counts every request it can see: after compression, before the log line.
  std::shared_ptr<prometheusmetrics::Metrics> prometheus;
  if (deps.cfg.PrometheusEnabled) {
    prometheus = prometheusmetrics::New(
        [&sys = deps.container.GetSystemService()] { return LatestSamples(sys); });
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
  {
    // "*" (or nothing) names no origin in particular, so only this server and its nodes remain.
    std::vector<std::string> allowed;
    if (!deps.cfg.AllowOrigin.empty() && deps.cfg.AllowOrigin != "*") {
      allowed.push_back(deps.cfg.AllowOrigin);
    }
    router->Use(mw::CrossSiteGuard(std::move(allowed), deps.known_node_origins,
                                   {"/api/v1/auth/login", "/api/v1/auth/register",
                                    "/api/v1/auth/refresh", "/api/v1/setup/complete"}));
  }

  const http::FileSet& files = deps.dashboard;
  deps.logger.Info("Serving embedded frontend", {{"files", files.Size()}});

  di::Container& c = deps.container;
  namespace users = auth::users;
  const mw::RouteLimiters limiters = mw::NewRouteLimiters();

  // Access classes. "user": a signed-in user's access token (cookie or bearer). "user or node":
  // also a node token minted by another node for one of this node's accounts (the verifier
  // arrives with the node keys; until then only access tokens pass).
  const auth::middleware::UserByID user_by_id = [&c](const Context& ctx, users::AccountID id) {
    return c.GetUserService().GetByID(ctx, id);
  };
  const http::Middleware user = auth::middleware::AuthJWT(c.GetTokenService(), user_by_id);
  // Without a verifier both classes check the same thing, so they are one layer.
  const http::Middleware user_or_node =
      deps.node_keys
          ? auth::middleware::AuthJWT(c.GetTokenService(), user_by_id,
                                      {auth::middleware::WithNodeTokens(
                                          deps.node_keys,
                                          [&c](const Context& ctx, std::string_view email) {
                                            return c.GetUserService().GetByEmail(ctx, email);
                                          })})
          : user;
  const http::Middleware admin = auth::middleware::RequireAdmin();

  auto health = std::make_shared<platform::health::Handler>(deps.logger, c.GetHealthService(),
                                                            deps.cfg.Debug);
  auto auth = std::make_shared<auth::handlers::AuthHandler>(c.GetUserService(), c.GetTokenService(),
                                                            deps.cfg.CookieSecure, deps.logger,
                                                            deps.local_reset_secret);
  auto users_handler = std::make_shared<auth::handlers::UsersHandler>(c.GetUserService());
  auto invitations =
      std::make_shared<auth::invitations::Handler>(c.GetInvitationService(), deps.logger);
  auto connectors = std::make_shared<connectors::Handler>(c.GetConnectorService(), deps.logger);
  auto pbs = std::make_shared<connectors::pbs::Handler>(c.GetPBSPoller());
  auto netbird_views =
      std::make_shared<netbird::view::Handler>(c.GetNetBirdViews(), &c.GetPeerChecker());
  auto wallpaper =
      std::make_shared<connectors::wallpaper::Handler>(deps.logger, c.GetWallpaperService());
  auto stream = std::make_shared<platform::stream::Handler>(c.GetBroker(), [&c](std::uint32_t id) {
    return c.GetHostService().GetHostByID(Context::Background(), id).has_value();
  });
  std::shared_ptr<collection::Handler> system =
      std::make_shared<collection::Handler>(deps.logger, c.GetSystemService(), c.GetHostService());
  std::shared_ptr<cluster::hosts::Handler> hosts =
      cluster::hosts::NewHandler(deps.logger, c.GetHostService());

  // One writer of the .env file for the wizard, the settings routes, the update hooks and the
  // cluster's identity.
  namespace ps = platform::setup;
  std::shared_ptr<ps::ConfigWriter> env_writer =
      deps.env_writer ? deps.env_writer : NewEnvWriter(deps.cfg);
  const std::function<ps::Deployment()> deployment = [managed = deps.cfg.Managed] {
    return ps::Deployment{
        .in_container = platform::dockerenv::Running(),
        .managed_externally = ps::ManagedExternally(managed ? managed() : ps::ManagedSettings{})};
  };
  const std::string db_type(config::DatabaseTypeName(deps.cfg.Database.Type));

  const platform::update::Settings& update = deps.cfg.Update;
  std::shared_ptr<platform::update::Service> updates =
      platform::update::NewService(update.repo, update.data_dir, update.auto_update,
                                   settings::AutoUpdateHook(env_writer, config::SetRunningValue),
                                   [db_type, dsn = deps.cfg.Database.DSN] {
                                     return std::pair{db_type, dsn};
                                   },
                                   {.logger = deps.logger,
                                    .current_version = deps.cfg.BuildVersion,
                                    .managed = deps.cfg.Managed});
  updates
      ->WithDeployWebhook(update.deploy_webhook_url,
                          settings::WebhookHook(env_writer, config::SetRunningValue))
      .WithReleaseChannel(update.release_channel,
                          settings::ChannelHook(env_writer, config::SetRunningValue));

  const ps::HintSources hint_sources{
      .raft_port = deps.cfg.Setup.raft_port,
      .host_etc = deps.cfg.Setup.host_etc,
      .pinned_ipv4 = deps.cfg.Setup.pinned_ipv4,
      .system_hostname = ps::SystemHostname,
      .host_primary_ipv4 = [] { return platform::hostnet::HostPrimaryIPv4(); }};

  http::RouteGroup api = router->Group("/api/v1");

  // Application frame and HTTP API.
  api.GET("/health", http::Bind(health, &platform::health::Handler::HandleHealth));
  api.GET("/version", VersionHandler(updates));
  api.GET("/stream", http::Bind(stream, &platform::stream::Handler::HandleStream), {user_or_node});
  if (deps.certificates) {
    // The downloads hold only the public certificate, so a device can fetch it before it trusts
    // this server; the status is for administrators.
    auto tls = std::make_shared<platform::tlsca::Handler>(*deps.certificates);
    api.GET("/tls/ca", http::Bind(tls, &platform::tlsca::Handler::HandleCA));
    api.GET("/tls/ca.mobileconfig", http::Bind(tls, &platform::tlsca::Handler::HandleMobileConfig));
    api.GET("/tls/status", http::Bind(tls, &platform::tlsca::Handler::HandleStatus),
            {user_or_node, admin});
  }

  if (prometheus) {
    std::vector<http::Middleware> bearer;
    // With the check on and no token configured, nothing passes: the layer stays in front.
    if (deps.cfg.PrometheusAuth)
      bearer.push_back(auth::middleware::AuthBearerToken(deps.cfg.PrometheusToken));
    api.GET("/metrics", prometheus->Handler(), bearer);
    deps.logger.Info("Prometheus metrics enabled",
                     {{"endpoint", "/api/v1/metrics"}, {"auth", deps.cfg.PrometheusAuth}});
  }

  // Cluster: writes that a follower forwards to the leader. The handler checks the sender's
  // signature itself; while the consensus layer is off it has nothing to apply them to.
  auto forward = std::make_shared<cluster::raft::ForwardHandler>(
      &c.GetRaftService(), deps.cfg.Raft.ClusterID, [&c] { return c.CurrentClusterHMACSecret(); },
      deps.logger);
  router->POST(cluster::raft::kForwardPath,
               http::Bind(forward, &cluster::raft::ForwardHandler::Forward),
               {limiters.RaftForward});
  RegisterClusterRoutes(
      api, {.logger = deps.logger,
            .cfg = deps.cfg,
            .container = c,
            .user_or_node = user_or_node,
            .admin = admin,
            .join_limit = limiters.RaftJoin,
            .forward_limit = limiters.RaftForward,
            .reach_limit = limiters.ReachCheck,
            .hints = hint_sources,
            .write_env = [env_writer](const std::map<std::string, std::string>& lines) {
              return WriteRaftEnvLines(*env_writer, lines);
            }});

  // Host registry.
  api.GET("/hosts", http::Bind(hosts, &cluster::hosts::Handler::HandleGetAllHosts), {user_or_node});
  api.GET("/pbs", http::Bind(pbs, &connectors::pbs::Handler::HandleGet), {user_or_node});
  api.GET("/wallpaper", http::Bind(wallpaper, &connectors::wallpaper::Handler::HandleCurrent),
          {user_or_node});
  api.GET("/hosts/current", http::Bind(hosts, &cluster::hosts::Handler::HandleGetCurrentHost),
          {user_or_node});
  api.POST("/hosts/register",
           http::Bind(hosts, &cluster::hosts::Handler::HandleRegisterCurrentHost), {user_or_node});
  api.DELETE("/hosts/:id", http::Bind(hosts, &cluster::hosts::Handler::HandleDeleteHost),
             {user_or_node, admin});
  api.GET("/hosts/pending-changes",
          http::Bind(hosts, &cluster::hosts::Handler::HandleListPendingChanges),
          {user_or_node, admin});
  api.POST("/hosts/pending-changes/:change_id/approve",
           http::Bind(hosts, &cluster::hosts::Handler::HandleApprovePendingChange),
           {user_or_node, admin});
  api.POST("/hosts/pending-changes/:change_id/reject",
           http::Bind(hosts, &cluster::hosts::Handler::HandleRejectPendingChange),
           {user_or_node, admin});

  // Host metrics: this machine's snapshot, and each metric kind's own endpoints.
  api.GET("/metrics/current", http::Bind(system, &collection::Handler::HandleCurrentMetrics),
          {user});
  for (metrics::kind::Route& route : c.GetKinds().Routes(deps.logger, c.GetHostService())) {
    api.GET(route.path, std::move(route.handler), {user_or_node});
  }
  api.GET("/logs", http::Bind(system, &collection::Handler::HandleLogs), {user_or_node, admin});

  // Accounts. The sign-in routes share one limiter: a client's bucket is the same for all five.
  api.GET("/invitations/validate",
          http::Bind(invitations, &auth::invitations::Handler::ValidateInvitation),
          {limiters.Auth});
  http::RouteGroup invitations_group = api.Group("/invitations", {user, admin});
  invitations_group.POST("",
                         http::Bind(invitations, &auth::invitations::Handler::CreateInvitation));

  // Infrastructure connectors: administrators only.
  http::RouteGroup connectors_group = api.Group("/connectors", {user, admin});
  connectors_group.GET("", http::Bind(connectors, &connectors::Handler::List));
  connectors_group.POST("", http::Bind(connectors, &connectors::Handler::CreateProxmox));
  connectors_group.POST("/proxmox/test", http::Bind(connectors, &connectors::Handler::TestProxmox));
  connectors_group.POST("/netbird", http::Bind(connectors, &connectors::Handler::CreateNetBird));
  connectors_group.POST("/netbird/test", http::Bind(connectors, &connectors::Handler::TestNetBird));
  connectors_group.POST("/pbs", http::Bind(connectors, &connectors::Handler::CreatePBS));
  connectors_group.POST("/pbs/test", http::Bind(connectors, &connectors::Handler::TestPBS));
  connectors_group.POST("/pexels", http::Bind(connectors, &connectors::Handler::SavePexels));
  connectors_group.PATCH("/:id", http::Bind(connectors, &connectors::Handler::Update));
  connectors_group.DELETE("/:id", http::Bind(connectors, &connectors::Handler::Delete));
  connectors_group.POST("/:id/sync", http::Bind(connectors, &connectors::Handler::Sync));

  // NetBird: the account and the peer check need an administrator; the other views any user.
  using NetBirdViews = netbird::view::Handler;
  api.GET("/netbird", http::Bind(netbird_views, &NetBirdViews::HandleAccount),
          {user_or_node, admin});
  api.GET("/netbird/hosts", http::Bind(netbird_views, &NetBirdViews::HandleHosts), {user_or_node});
  api.GET("/netbird/peer", http::Bind(netbird_views, &NetBirdViews::HandlePeer), {user_or_node});
  api.GET("/netbird/health", http::Bind(netbird_views, &NetBirdViews::HandleHealth),
          {user_or_node});
  api.GET("/netbird/mesh", http::Bind(netbird_views, &NetBirdViews::HandleMesh), {user_or_node});
  api.POST("/netbird/peer/check", http::Bind(netbird_views, &NetBirdViews::HandleCheck),
           {user_or_node, admin});

  http::Handler register_handler = http::Bind(auth, &auth::handlers::AuthHandler::Register);
  if (deps.on_setup_complete) {
    // Until a setup wizard exists, the first registration completes the set-up.
    register_handler = [register_handler, hook = deps.on_setup_complete](http::Request& req,
                                                                         http::Response& resp) {
      register_handler(req, resp);
      // A refused registration attaches its error for the error layer to write later, so the
      // status alone does not tell; only an account really made ends set-up mode.
      if (resp.status == 200 && api::apperror::Errors(req).empty()) hook();
    };
  }
  api.POST("/auth/register", register_handler, {limiters.Auth});
  api.POST("/auth/login", http::Bind(auth, &auth::handlers::AuthHandler::Login), {limiters.Auth});
  api.POST("/auth/refresh", http::Bind(auth, &auth::handlers::AuthHandler::Refresh),
           {limiters.Auth});
  api.POST("/auth/logout", http::Bind(auth, &auth::handlers::AuthHandler::Logout), {user});
  api.POST("/auth/local-reset", http::Bind(auth, &auth::handlers::AuthHandler::LocalReset),
           {limiters.Auth});
  MountPasskeyRoutes(api, c, auth, user_or_node, limiters.PasskeyLogin, deps.logger);

  if (deps.node_keys) {
    auto node_tokens = std::make_shared<auth::nodetoken::Handler>(
        *deps.node_keys,
        [&c](const Context& ctx,
             std::uint32_t id) -> Result<std::optional<auth::nodetoken::UserInfo>> {
          auto user = c.GetUserService().GetByID(ctx, id);
          if (!user) return Fail(user.error());
          if (!*user) return std::optional<auth::nodetoken::UserInfo>{};
          return auth::nodetoken::UserInfo{(*user)->Email, (*user)->Role,
                                           (*user)->CredentialVersion()};
        },
        [] { return cluster::raft::AdvertisedCapabilities(); }, deps.cfg.BuildVersion);
    api.GET("/node/identity", http::Bind(node_tokens, &auth::nodetoken::Handler::HandleIdentity));
    api.POST("/auth/node-token", http::Bind(node_tokens, &auth::nodetoken::Handler::HandleMint),
             {user_or_node, limiters.NodeToken});
    api.GET("/auth/node-token/status",
            http::Bind(node_tokens, &auth::nodetoken::Handler::HandleStatus),
            {user_or_node, admin});
  }

  {
    // Google sign-in: the settings are one replicated cell, so every node offers the same.
    auth::google::Deps g;
    g.Logger = deps.logger;
    g.Store = std::make_unique<ClusterConfigCell<auth::google::Store>>(
        cluster::raft::NewClusterConfigStore(&c.GetDB(), &c.GetRaftReplicator(), "auth_google"));
    g.Users = [&c](const Context& ctx, std::string_view email) {
      return c.GetUserService().GetByEmail(ctx, email);
    };
    g.Auth = [auth](const http::Request& req, http::Response& resp,
                    const users::User& account) -> keldra::Status {
      auto pair = auth->StartSession(req, resp, account);
      if (!pair) return Fail(pair.error());
      return Ok();
    };
    g.Secret = [&c] { return c.CurrentClusterHMACSecret(); };
    g.OpenSecrets = [&c] { return c.BootSecrets(); };
    g.Endpoints = deps.cfg.Google;
    auto google = std::make_shared<auth::google::Service>(std::move(g));
    using auth::google::Service;
    api.GET("/auth/google/status", http::Bind(google, &Service::HandleStatus));
    api.GET("/auth/google/start", http::Bind(google, &Service::HandleStart), {limiters.Google});
    api.GET("/auth/google/callback", http::Bind(google, &Service::HandleCallback),
            {limiters.Google});
    api.POST("/auth/google/device/start", http::Bind(google, &Service::HandleDeviceStart),
             {limiters.Google});
    api.POST("/auth/google/device/poll", http::Bind(google, &Service::HandleDevicePoll),
             {limiters.GoogleDevicePoll});
    api.GET("/auth/google/config", http::Bind(google, &Service::HandleGetConfig),
            {user_or_node, admin});
    api.PUT("/auth/google/config", http::Bind(google, &Service::HandlePutConfig),
            {user_or_node, admin});
  }

  http::RouteGroup users_group = api.Group("/users", {user});
  users_group.GET("/me", http::Bind(users_handler, &auth::handlers::UsersHandler::Me));
  users_group.POST("/me/password",
                   http::Bind(users_handler, &auth::handlers::UsersHandler::ChangeOwnPassword));
  users_group.GET("", http::Bind(users_handler, &auth::handlers::UsersHandler::List), {admin});
  users_group.PATCH("/:id", http::Bind(users_handler, &auth::handlers::UsersHandler::UpdateRole),
                    {admin});
  users_group.POST("/:id/reset-password",
                   http::Bind(users_handler, &auth::handlers::UsersHandler::ResetUserPassword),
                   {admin});
  users_group.DELETE("/:id", http::Bind(users_handler, &auth::handlers::UsersHandler::Delete),
                     {admin});

  // First run: open until the first account exists, then closed but for the status.
  auto wizard = std::make_shared<setup::Handler>(
      env_writer, c.GetUserService(),
      setup::HandlerOptions{.logger = deps.logger,
                            .on_setup_complete = deps.on_setup_complete,
                            .tokens = &c.GetTokenService(),
                            .on_secrets =
                                [&c](const std::string& jwt, const std::string& refresh) {
                                  // A server set up by the wizard started without secrets: these
                                  // become its own.
                                  if (!c.SetMissingBootSecrets(jwt, refresh))
                                    c.SetClusterHMACSecret(jwt);
                                },
                            .deployment = deployment,
                            .data_dir = update.data_dir,
                            .db_type_in_force = db_type,
                            .addr = deps.cfg.Addr,
                            .hints = hint_sources,
                            .raft_defaults = config::SetupRaftDefaults,
                            .check_secrets =
                                [](std::string_view jwt, std::string_view refresh) {
                                  return CheckTokenSecrets(jwt, refresh, help::ExampleSecrets());
                                }});
  http::RouteGroup setup_group = api.Group("/setup");
  setup_group.GET("/status", http::Bind(wizard, &setup::Handler::Status));
  setup_group.GET("/config", http::Bind(wizard, &setup::Handler::GetConfig));
  setup_group.POST("/preview-env", http::Bind(wizard, &setup::Handler::PreviewEnv));
  setup_group.POST("/complete", http::Bind(wizard, &setup::Handler::CompleteSetup));
  setup_group.POST("/db/test", http::Bind(wizard, &setup::Handler::TestDB));

  // The administrator's settings of this server.
  auto settings_handler = std::make_shared<settings::Handler>(
      env_writer, updates,
      settings::HandlerOptions{
          .logger = deps.logger,
          .data_dir = update.data_dir,
          .db_type = db_type,
          .db_dsn = deps.cfg.Database.DSN,
          .deployment = deployment,
          .export_dump =
              [&db = c.GetDB()](const std::string& path) { return configdump::Export(&db, path); },
          .dump_path = configdump::DefaultDumpPath(deps.cfg.DataDir),
          .set_env = config::SetRunningValue,
          .test_postgres =
              [](std::string_view dsn) {
                return ps::TestPostgresDSN(Context::Background(), dsn);
              }});
  {
    using H = settings::Handler;
    http::RouteGroup s = api.Group("/settings", {user_or_node, admin});
    s.POST("/auto-update", http::Bind(settings_handler, &H::SetAutoUpdate));
    s.POST("/update-now", http::Bind(settings_handler, &H::UpdateNow));
    s.GET("/deploy-webhook", http::Bind(settings_handler, &H::GetDeployWebhook));
    s.POST("/deploy-webhook", http::Bind(settings_handler, &H::SetDeployWebhook));
    s.POST("/release-channel", http::Bind(settings_handler, &H::SetReleaseChannel));
    s.GET("/config", http::Bind(settings_handler, &H::GetConfig));
    s.POST("/prometheus", http::Bind(settings_handler, &H::UpdatePrometheus));
    s.POST("/server", http::Bind(settings_handler, &H::UpdateServer));
    s.POST("/ports", http::Bind(settings_handler, &H::UpdatePorts));
    s.POST("/redeploy", http::Bind(settings_handler, &H::Redeploy));
    s.POST("/db/test", http::Bind(settings_handler, &H::TestDB));
    s.POST("/db/switch", http::Bind(settings_handler, &H::SwitchDB));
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
