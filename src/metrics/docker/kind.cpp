#include "metrics/docker/kind.h"

#include "lib/http/router.h"
#include "metrics/docker/collector.h"
#include "metrics/docker/handler.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/docker/repository.h"

namespace keldra::metrics::docker {

namespace {

void AddTo(const SnapshotContainers& containers, nlohmann::ordered_json& payload) {
  payload["docker"] = nlohmann::ordered_json(containers.Inventory);
  payload["applications"] = containers.Applications.is_array() ? containers.Applications
                                                               : nlohmann::ordered_json::array();
}

Result<SnapshotContainers> CollectContainers(Service& service, const Context& ctx) {
  auto collected = service.Collect(ctx);
  if (!collected) return Fail(collected.error());
  SnapshotContainers out{.Inventory = std::move(collected->Docker)};
  for (const auto& app : collected->Applications) {
    out.Applications.push_back(nlohmann::ordered_json(app));
  }
  return out;
}

// The Engine is the one named by DOCKER_HOST; a machine without one gets an inventory that says
// so.
class DockerKind final : public kind::Instance {
 public:
  explicit DockerKind(const kind::Deps& deps)
      : settings_(deps.SettingsOf<SettingsSource>("docker")),
        host_root_(ResolveHostRoot(deps.host_root)),
        collector_(NewDockerCollector(
            deps.logger, deps.traefik_dirs, deps.nginx_dirs,
            {.settings = settings_, .host_root = host_root_, .registry = Ask(settings_).registry})),
        repo_(deps.db),
        service_(NewService(deps.logger, *collector_, repo_, SystemClock(), settings_, host_root_)),
        part_(NewSnapshotPart(*service_)) {}

  kind::SnapshotPart* Part() override { return part_.get(); }

  std::vector<kind::Route> Routes(const log::Logger& logger,
                                  cluster::hosts::Service& hosts) override {
    auto handler = std::make_shared<Handler>(logger, *service_, hosts);
    return {
        {"/docker", http::Bind(handler, &Handler::HandleDockerStats)},
        {"/applications", http::Bind(handler, &Handler::HandleApplications)},
        {"/docker/traefik-discovery", http::Bind(handler, &Handler::HandleTraefikDiscovery)},
        {"/applications/:project", http::Bind(handler, &Handler::HandleApplicationDetail)},
        {"/applications/:project/compose", http::Bind(handler, &Handler::HandleApplicationCompose)},
        {"/applications/:project/logs", http::Bind(handler, &Handler::HandleApplicationLogs)}};
  }

 private:
  SettingsSource settings_;
  std::string host_root_;
  std::unique_ptr<DockerMetricsCollector> collector_;
  Repository repo_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<kind::SnapshotPart> part_;
};

}  // namespace

kind::Descriptor Kind() {
  return {.name = "docker",
          .tables = {kind::SampleHistory(MetricsTable()),
                     {.table = ContainersTable(), .host_rows = kind::kSampleRows}},
          .build = [](const kind::Deps& deps) { return std::make_unique<DockerKind>(deps); }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewPart<SnapshotContainers>(
      "docker",
      {.collect = [&service](const Context& ctx) { return CollectContainers(service, ctx); },
       .save =
           [&service](const Context& ctx, const SnapshotContainers& containers,
                      std::uint64_t host_id) {
             return service.Save(ctx, containers.Inventory, host_id);
           },
       .add_to = AddTo});
}

std::shared_ptr<const kind::Sample> SnapshotSample(SnapshotContainers containers) {
  return kind::Sample::Of<SnapshotContainers>(std::move(containers), AddTo);
}

}  // namespace keldra::metrics::docker
