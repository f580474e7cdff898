#include "app/hostmetrics/module.h"

#include <filesystem>

#include "metrics/registry/registry.h"
#include "platform/hostnet/hostnet.h"

namespace keldra::app::hostmetrics {

Module::Module(const Deps& deps)
    : network_(std::make_unique<platform::hostnet::View>(platform::hostnet::Options{
          .host_trees = deps.host_network, .in_container = deps.in_container})),
      kinds_(std::make_unique<metrics::registry::Kinds>(
          metrics::kind::Deps{.logger = deps.logger,
                              .db = deps.db,
                              .roots = deps.roots,
                              .host_root = deps.host_root,
                              .network = network_.get(),
                              .traefik_dirs = deps.traefik_dirs,
                              .nginx_dirs = deps.nginx_dirs,
                              .settings = {{"docker", deps.docker}}})) {}

Module::~Module() = default;

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

namespace {

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  const Settings settings = b.Settings<Settings>(SettingRows());
  // The container kind's settings follow a settings change; backups and the gateway read them too.
  b.services.Keep<const metrics::docker::SettingsSource>(
      b.LiveSettings<metrics::docker::Settings>(metrics::docker::SettingRows()));
  // The Traefik directories read for proxy routes: the configured ones, and the one the gateway
  // renders into.
  std::vector<std::string> traefik_dirs = settings.traefik_dirs;
  traefik_dirs.push_back(
      (std::filesystem::path(b.server.data_dir) / "traefik" / "dynamic").string());
  std::unique_ptr<Module> m =
      Build({.logger = b.logger,
             .db = b.db,
             .roots = b.Find<const metrics::kind::Roots>(),
             .host_root = b.server.host_root,
             .traefik_dirs = std::move(traefik_dirs),
             .nginx_dirs = settings.nginx_dirs,
             .host_network = b.Find<const platform::hostnet::HostTreesSource>(),
             .in_container = b.server.in_container,
             .docker = b.Find<const metrics::docker::SettingsSource>()});
  b.Provide<platform::hostnet::View>(m->Network());
  b.Provide<metrics::registry::Kinds>(m->Kinds());
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  return {.migrate_failure = "failed to migrate historical metrics",
          .schema = Schema,
          .settings = SettingRows,
          // The kinds' tables, first in the list: a removal works through the samples first.
          .host_owned = metrics::registry::HostOwnedTables,
          .build = BuildListed};
}

}  // namespace keldra::app::hostmetrics
