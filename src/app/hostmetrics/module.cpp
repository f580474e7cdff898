#include "app/hostmetrics/module.h"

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

}  // namespace keldra::app::hostmetrics
