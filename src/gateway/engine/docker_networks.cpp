/*
 * Lists the Docker networks the proxy container could join, each with its container count.
 * WithDocker makes the client and the deadline and runs the lambda before it returns, which is why
 * the lambda may capture by reference. The one deadline covers the listing and the counts
 * together.
 */
#include "gateway/engine/docker_networks.h"

#include <algorithm>
#include <chrono>

namespace keldra::gateway::engine {

namespace {}  // namespace

nlohmann::ordered_json ToJson(const DockerNetwork& n) {
  return {{"name", n.Name}, {"driver", n.Driver}, {"own", n.Own}, {"containers", n.Containers}};
}

Result<std::vector<DockerNetwork>> ListDockerNetworks(const Context& ctx,
                                                      const DockerDaemon& daemon,
                                                      std::string_view project) {
  return WithDocker(ctx, daemon, kDockerTimeout,
                    [&](dockerclient::Client& client,
                        const Context& bounded) -> Result<std::vector<DockerNetwork>> {
                      auto listed = client.ListNetworks(bounded);
                      if (!listed) return Fail(listed.error());
                      // Compose names a project's default network this way: project "shop" owns
                      // "shop_default".
                      const std::string own = std::string(project) + "_default";
                      std::vector<DockerNetwork> out;
                      for (const auto& n : *listed) {
                        if (n.Driver == "host" || n.Driver == "null" || n.Name == "none" ||
                            n.Name == "host" || n.Name == "ingress") {
                          continue;
                        }
                        // The count is only for display, so a network that cannot be inspected
                        // stays in the list with 0 instead of failing the whole call.
                        auto count = client.NetworkContainerCount(bounded, n.ID);
                        out.push_back({.Name = n.Name,
                                       .Driver = n.Driver,
                                       .Own = n.Name == own,
                                       .Containers = count ? *count : 0});
                      }
                      std::ranges::sort(out, [](const DockerNetwork& a, const DockerNetwork& b) {
                        // When just one of the two is this system's own, the other sorts first,
                        // which puts the own network last whatever its name.
                        if (a.Own != b.Own) return !a.Own;
                        return a.Name < b.Name;
                      });
                      client.CloseIdleConnections();
                      return out;
                    });
}

}  // namespace keldra::gateway::engine
