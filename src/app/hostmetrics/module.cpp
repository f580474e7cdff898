#include "app/hostmetrics/module.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "cluster/hosts/repository.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/docker/settings.h"
#include "metrics/kind/descriptor.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/registry/registry.h"
#include "platform/hostnet/hostnet.h"
#include "platform/hostnet/settings.h"

namespace keldra::app::hostmetrics {

namespace {

// The Traefik directories read for proxy routes: the configured ones, and the one the gateway
// renders into.
std::vector<std::string> TraefikDirs(const Settings& settings, const module::Server& server) {
  std::vector<std::string> dirs = settings.traefik_dirs;
  dirs.push_back((std::filesystem::path(server.data_dir) / "traefik" / "dynamic").string());
  return dirs;
}

// The gateway's routes, as the gateway (built later) provides them at the time of the call.
metrics::docker::GatewayRoutesLookup GatewayRoutes(const module::Basics& b) {
  return [later = b.services.Later<const metrics::docker::GatewayRoutes>()] {
    const metrics::docker::GatewayRoutes* routes = later();
    return routes != nullptr ? routes->source : nullptr;
  };
}

// The network view and the kinds, which own their collectors, repositories and services.
class Module final : public module::Module {
 public:
  Module(const module::Basics& b, const Settings& settings)
      : network_(std::make_unique<platform::hostnet::View>(platform::hostnet::Options{
            .host_trees = b.Find<const platform::hostnet::HostTreesSource>(),
            .in_container = b.server.in_container})),
        kinds_(std::make_unique<metrics::registry::Kinds>(metrics::kind::Deps{
            .logger = b.logger,
            .db = b.db,
            // Where this machine's /proc and /sys are (the host's, inside a container).
            .roots = b.Find<const metrics::kind::Roots>(),
            // The host's root file system for the disk totals.
            .host_root = b.server.host_root,
            .network = network_.get(),
            .traefik_dirs = TraefikDirs(settings, b.server),
            .nginx_dirs = settings.nginx_dirs,
            .settings = {{"docker", b.Find<const metrics::docker::SettingsSource>()},
                         {metrics::docker::kGatewayRoutesInput, GatewayRoutes(b)}}})) {}

  platform::hostnet::View& Network() { return *network_; }
  metrics::registry::Kinds& Kinds() { return *kinds_; }

 private:
  std::unique_ptr<platform::hostnet::View> network_;
  std::unique_ptr<metrics::registry::Kinds> kinds_;
};

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  // The container kind's settings follow a settings change; backups and the gateway read them too.
  b.services.Keep<const metrics::docker::SettingsSource>(
      b.LiveSettings<metrics::docker::Settings>(metrics::docker::SettingRows()));
  auto m = std::make_unique<Module>(b, b.Settings<Settings>(SettingRows()));
  b.Provide<platform::hostnet::View>(m->Network());
  b.Provide<metrics::registry::Kinds>(m->Kinds());
  return m;
}

// The kinds' tables, first in the list: a removal works through the samples first.
void DeclareHostOwned(const module::Declare& to) {
  to.Contribute(metrics::registry::HostOwnedTables());
}

}  // namespace

module::Entry ModuleEntry() {
  return {.migrate_failure = "failed to migrate historical metrics",
          .schema = Schema,
          .settings = SettingRows,
          .declare = DeclareHostOwned,
          .build = BuildListed};
}

}  // namespace keldra::app::hostmetrics
