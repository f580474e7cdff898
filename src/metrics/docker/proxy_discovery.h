#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/dockerclient/client.h"
#include "lib/log/logger.h"
#include "metrics/docker/discovery.h"
#include "metrics/docker/entities.h"
#include "metrics/docker/proxy_routes.h"

namespace keldra::metrics::docker {

// The collector's share of proxy route discovery: where proxy configuration lives (configured,
// found by inspecting proxy containers, the defaults), the routes read from it and from inside
// nginx containers, and the gateway's routes, each cached so that a collection every second
// costs no more than one a minute.
class ProxyDiscovery {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    std::vector<std::string> traefik_dirs;
    std::vector<std::string> nginx_dirs;
    std::string host_root;
    std::function<SteadyTime()> now;
    // The gateway's routes, asked after the files; empty without a gateway.
    GatewayRoutesLookup gateway_routes;
  };

  ProxyDiscovery(log::Logger logger, Options options);

  // The host directories one container's inspection points to.
  using Introspect = std::function<std::vector<std::string>(const dockerclient::ContainerInspect&)>;

  // Attaches the URLs of every route source to the snapshot's containers, earlier sources
  // first. Without a client only what was found before is used.
  void Attach(const Context& ctx, dockerclient::Client* client,
              const std::vector<dockerclient::ContainerSummary>& listed, DockerMetric& snapshot);

  // The report; listed is null when Docker cannot be asked, and the report then holds only the
  // configured and default directories.
  TraefikDiscoveryReport Report(const Context& ctx, dockerclient::Client* client,
                                const std::vector<dockerclient::ContainerSummary>* listed);

 private:
  struct Routes {
    std::vector<traefikRoute> routes;
    std::optional<SteadyTime> expires;
  };

  struct Discovered {
    std::vector<std::string> dirs;
    std::optional<SteadyTime> at;
  };
  // How to inspect a listed container for directories; empty for containers that are skipped.
  using DirsOfContainer = std::function<Introspect(const dockerclient::ContainerSummary&)>;

  // Inspects the containers dirs_of picks at most once a minute, keeping the result in found.
  std::vector<std::string> DiscoverDirs(const Context& ctx, dockerclient::Client* client,
                                        const std::vector<dockerclient::ContainerSummary>& listed,
                                        Discovered& found, const DirsOfContainer& dirs_of,
                                        std::string_view message);
  std::vector<std::string> DiscoverTraefikDirs(
      const Context& ctx, dockerclient::Client* client,
      const std::vector<dockerclient::ContainerSummary>& l);
  std::vector<std::string> DiscoverNginxDirs(const Context& ctx, dockerclient::Client* client,
                                             const std::vector<dockerclient::ContainerSummary>& l);
  std::vector<traefikRoute> NginxRoutesFromContainers(
      const Context& ctx, dockerclient::Client* client,
      const std::vector<dockerclient::ContainerSummary>& listed);
  // The cached routes while they are younger than 30 s, else parse's, kept. The lock is held
  // across the parse, so a second caller waits and then receives the fresh result.
  std::vector<traefikRoute> LoadRoutes(Routes& cache, std::mutex& mu,
                                       const std::function<std::vector<traefikRoute>()>& parse);
  std::vector<traefikRoute> LoadTraefikRoutes(std::vector<std::string> dirs);
  std::vector<traefikRoute> LoadNginxRoutes(std::vector<std::string> dirs);
  std::vector<traefikRoute> GatewayRoutes(const Context& ctx);

  log::Logger logger_;
  const Options options_;

  std::shared_mutex mu_;  // guards the discovered lists and container routes
  Discovered traefik_found_;
  Discovered nginx_found_;
  std::vector<traefikRoute> nginx_container_routes_;
  std::optional<SteadyTime> nginx_container_at_;

  // Held across a parse, so that a second caller waits for the fresh result.
  std::mutex traefik_files_mu_;
  Routes traefik_files_;
  std::mutex nginx_files_mu_;
  Routes nginx_files_;
  std::mutex gateway_mu_;
  Routes gateway_;
};

}  // namespace keldra::metrics::docker
