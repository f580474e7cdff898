/*
 * Builds the HTTP routes for the server itself, the set-up wizard and the administrator's
 * settings. Each of the three route functions works in two steps: it creates its handlers at once
 * from the container and configuration, then returns a function that registers them when it is
 * given the API group and its guards. The handlers live in shared pointers held by that function,
 * while services and configuration are partly captured by reference and must outlive it. The
 * set-up and settings handlers get the facts about this machine and its deployment through the
 * small helpers here.
 */
#include "app/server/server_routes.h"

#include "api/middleware/middleware.h"
#include "app/configdump/configdump.h"
#include "app/help/help.h"
#include "app/server/secrets.h"
#include "app/server/version_route.h"
#include "app/settings/handler.h"
#include "app/setup/handler.h"
#include "auth/middleware/auth.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/membership.h"
#include "deploy/state/requests.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/health/handler.h"
#include "platform/hostnet/host_namespace.h"
#include "platform/hostnet/hostnet.h"
#include "platform/setup/pgtest.h"
#include "platform/stream/broker.h"
#include "platform/stream/handler.h"
#include "platform/tlsca/handler.h"
#include "platform/update/service.h"

namespace keldra::app::server {

namespace ps = platform::setup;

// The network view is created once per call and shared by the returned lambda, so it lives as long
// as any copy of the hints. The address itself is looked up only when host_primary_ipv4 is called.
platform::setup::HintSources HintSourcesOf(const config::Config& cfg) {
  // The host's network through the host's /proc that the configuration names: from a container,
  // the machine's address rather than the container's own.
  auto host = std::make_shared<platform::hostnet::View>(
      platform::hostnet::Options{.host_trees = cfg.HostNetwork});
  return {.raft_port = cfg.Setup.raft_port,
          .host_etc = cfg.Setup.host_etc,
          .pinned_ipv4 = cfg.Setup.pinned_ipv4,
          .system_hostname = ps::SystemHostname,
          .host_primary_ipv4 = [host] { return host->HostPrimaryIPv4(); }};
}

// An unset source counts as empty managed settings. Nothing is kept between calls: the container
// check and the managed settings are evaluated each time.
deploy::Deployment CurrentDeployment(const ps::ManagedSettingsSource& managed) {
  return {.in_container = platform::dockerenv::Running(),
          .managed_externally = ps::ManagedExternally(managed ? managed() : ps::ManagedSettings{})};
}

module::Routes ServerRoutes(const RouterDeps& deps,
                            std::shared_ptr<prometheusmetrics::Metrics> prometheus) {
  di::Container& c = deps.container;
  // The update, health and hosts services must be in the container before this function runs,
  // since what Find returns is dereferenced straight away.
  platform::update::Service& updates = *c.Find<platform::update::Service>();
  const config::Config& cfg = deps.cfg;
  auto health = std::make_shared<platform::health::Handler>(
      deps.logger, *c.Find<platform::health::Service>(), cfg.Debug);
  auto stream = std::make_shared<platform::stream::Handler>(
      c.GetBroker(), [&hosts = *c.Find<cluster::hosts::Service>()](std::uint32_t id) {
        // A host id counts as known only when the lookup yields a value. The hosts service is held
        // by reference, so it must outlive the stream handler.
        return hosts.GetHostByID(Context::Background(), id).has_value();
      });
  // The downloads hold only the public certificate, so a device can fetch it before it trusts
  // this server; the status is for administrators.
  std::shared_ptr<platform::tlsca::Handler> tls;
  // Without certificates the pointer stays null, and the registration step below then leaves out
  // the whole /tls group of routes.
  if (deps.certificates) tls = std::make_shared<platform::tlsca::Handler>(*deps.certificates);

  // Copies the handler pointers and the logger, but refers to the update service and the
  // configuration, which must still exist when the routes are registered. deps itself is not
  // needed by then.
  return [=, &updates, logger = deps.logger, &cfg](const module::Web& web) {
    const auto& g = web.guards;
    const http::RouteGroup& api = web.api;
    api.GET("/health", http::Bind(health, &platform::health::Handler::HandleHealth), {g.anyone});
    api.GET("/version", VersionHandler(updates, g.user), {g.anyone});
    api.GET("/stream", http::Bind(stream, &platform::stream::Handler::HandleStream),
            {g.user_or_node});
    if (tls) {
      using platform::tlsca::Handler;
      api.GET("/tls/ca", http::Bind(tls, &Handler::HandleCA), {g.anyone});
      api.GET("/tls/ca.mobileconfig", http::Bind(tls, &Handler::HandleMobileConfig), {g.anyone});
      // Unlike the two downloads, this needs two guards: the caller has to pass as a user or node
      // and then as an administrator.
      api.GET("/tls/status", http::Bind(tls, &Handler::HandleStatus), {g.user_or_node, g.admin});
    }
    // A null metrics object means no /metrics route at all. Otherwise PrometheusAuth picks the
    // guard: the bearer token when on, anyone when off.
    if (prometheus) {
      // With the check on and no token configured, nothing passes: the layer stays in front.
      const http::Middleware access =
          cfg.PrometheusAuth
              ? http::AccessClass("metrics token",
                                  auth::middleware::AuthBearerToken(cfg.PrometheusToken))
              : g.anyone;
      api.GET("/metrics", prometheus->Handler(), {access});
      logger.Info("Prometheus metrics enabled",
                  {{"endpoint", "/api/v1/metrics"}, {"auth", cfg.PrometheusAuth}});
    }
  };
}

namespace {

// Copies the managed settings source, so the result doesn't depend on cfg staying alive, and works
// the deployment out afresh at each call.
std::function<deploy::Deployment()> DeploymentOf(const config::Config& cfg) {
  return [managed = cfg.Managed] { return CurrentDeployment(managed); };
}

}  // namespace

// The secrets callback offers both secrets to the raft membership first; only when
// SetMissingBootSecrets returns false does it set the cluster HMAC secret, from the access secret
// alone. It holds the membership by reference, which must therefore outlive the wizard.
module::Routes SetupRoutes(const RouterDeps& deps, std::shared_ptr<ps::ConfigWriter> env_writer) {
  di::Container& c = deps.container;
  const config::Config& cfg = deps.cfg;
  // First run: open until the first account exists, then closed but for the status.
  auto wizard = std::make_shared<setup::Handler>(
      env_writer, *c.Find<auth::users::UserService>(),
      setup::HandlerOptions{
          .logger = deps.logger,
          .on_setup_complete = deps.on_setup_complete,
          .tokens = c.Find<auth::users::TokenService>(),
          .on_secrets =
              [&node = *c.Find<cluster::raft::Membership>()](const std::string& jwt,
                                                             const std::string& refresh) {
                // A server set up by the wizard started without secrets: these
                // become its own.
                if (!node.SetMissingBootSecrets(jwt, refresh)) node.SetClusterHMACSecret(jwt);
              },
          .deployment = DeploymentOf(cfg),
          .data_dir = cfg.ControllerDataDir(),
          .db_type_in_force = std::string(config::DatabaseTypeName(cfg.Database.Type)),
          .addr = cfg.ReachAddr(),
          .hints = HintSourcesOf(cfg),
          .raft_defaults = config::SetupRaftDefaults,
          .check_secrets =
              [](std::string_view jwt, std::string_view refresh) {
                // Applies the same rules as CheckTokenSecrets anywhere else, with the examples
                // taken from the help text, so a secret copied from there is refused in the wizard
                // too.
                return CheckTokenSecrets(jwt, refresh, help::ExampleSecrets());
              }});
  return [wizard](const module::Web& web) {
    // Anyone may call them: until the first account exists the wizard is open, and afterwards
    // its handlers answer nothing but the status.
    http::RouteGroup setup_group = web.api.Group("/setup", {web.guards.anyone});
    setup_group.GET("/status", http::Bind(wizard, &setup::Handler::Status));
    setup_group.GET("/config", http::Bind(wizard, &setup::Handler::GetConfig));
    // Open to anyone until the first account exists: the stricter body limits.
    const http::Middleware open_body = api::middleware::JSONBodyLimits(http::kOpenRouteJSONLimits);
    // The limits are attached to the two routes that take the set-up values, not to the group, so
    // the reads above are unaffected.
    setup_group.POST("/preview-env", http::Bind(wizard, &setup::Handler::PreviewEnv), {open_body});
    setup_group.POST("/complete", http::Bind(wizard, &setup::Handler::CompleteSetup), {open_body});
    // It dials whatever address it is given, before any account exists.
    setup_group.POST("/db/test", http::Bind(wizard, &setup::Handler::TestDB),
                     {web.guards.limiters.ReachCheck});
  };
}

// The database type and the dump path are worked out once, here. The deployment and the listening
// ports are passed as functions instead, so the handler gets their present state at each call. The
// export callback refers to the container's database, which must outlive the handler.
module::Routes SettingsRoutes(const RouterDeps& deps,
                              std::shared_ptr<ps::ConfigWriter> env_writer) {
  di::Container& c = deps.container;
  const config::Config& cfg = deps.cfg;
  // The administrator's settings of this server.
  auto handler = std::make_shared<settings::Handler>(
      env_writer, *c.Find<platform::update::Service>(),
      settings::HandlerOptions{
          .logger = deps.logger,
          .data_dir = cfg.ControllerDataDir(),
          .db_type = std::string(config::DatabaseTypeName(cfg.Database.Type)),
          .db_dsn = cfg.Database.DSN,
          .deployment = DeploymentOf(cfg),
          .export_dump =
              [&db = c.GetDB()](const std::string& path) { return configdump::Export(&db, path); },
          .dump_path = configdump::DefaultDumpPath(cfg.DataDir),
          .set_env = config::SetRunningValue,
          .test_postgres =
              [](std::string_view dsn) { return ps::TestPostgresDSN(Context::Background(), dsn); },
          .published_port = cfg.PublishedPort,
          .published_raft_port = cfg.Setup.raft_port,
          .listening_ports =
              [trees = cfg.HostNetwork] {
                // The host trees source may be unset, so it is tested before it is called; an
                // empty proc path is passed in that case.
                return platform::hostnet::MachineListeningPorts(trees ? trees().proc : "");
              }});
  return [handler](const module::Web& web) {
    using H = settings::Handler;
    // Both guards sit on the group, so a route added to it is for administrators without naming a
    // guard of its own. Registering one on web.api directly would lose that.
    http::RouteGroup s = web.api.Group("/settings", {web.guards.user_or_node, web.guards.admin});
    s.POST("/auto-update", http::Bind(handler, &H::SetAutoUpdate));
    s.POST("/update-now", http::Bind(handler, &H::UpdateNow));
    s.GET("/deploy-webhook", http::Bind(handler, &H::GetDeployWebhook));
    s.POST("/deploy-webhook", http::Bind(handler, &H::SetDeployWebhook));
    s.POST("/release-channel", http::Bind(handler, &H::SetReleaseChannel));
    s.GET("/config", http::Bind(handler, &H::GetConfig));
    s.POST("/prometheus", http::Bind(handler, &H::UpdatePrometheus));
    s.POST("/server", http::Bind(handler, &H::UpdateServer));
    s.POST("/ports", http::Bind(handler, &H::UpdatePorts));
    s.POST("/redeploy", http::Bind(handler, &H::Redeploy));
    s.POST("/db/test", http::Bind(handler, &H::TestDB));
    s.POST("/db/switch", http::Bind(handler, &H::SwitchDB));
    s.GET("/deployment", http::Bind(handler, &H::GetDeployment));
  };
}

}  // namespace keldra::app::server
