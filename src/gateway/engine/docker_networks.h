#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/dockerclient/client.h"

// The Docker networks of this node, for choosing the networks the proxy container joins.
namespace keldra::gateway::engine {

// The limit of each call to the Docker Engine made for the gateway.
inline constexpr std::chrono::seconds kDockerTimeout{5};

struct DockerNetwork {
  std::string Name;
  std::string Driver;
  bool Own = false;  // this system's own compose default network
  std::int64_t Containers = 0;
};
nlohmann::ordered_json ToJson(const DockerNetwork& n);

// Where the Docker Engine of this node is; called afresh for each use.
using DockerDaemon = std::function<dockerclient::Options()>;

// Runs `use(client, bounded)` with a client of this node's Docker Engine and `ctx` bounded by
// `timeout`; a client that cannot be made is the answer's error.
template <typename Use>
auto WithDocker(const Context& ctx, const DockerDaemon& daemon, std::chrono::nanoseconds timeout,
                Use&& use) -> decltype(use(std::declval<dockerclient::Client&>(), ctx)) {
  auto client = dockerclient::Client::New(daemon ? daemon() : dockerclient::Options{});
  if (!client) return Fail(client.error());
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  struct Done {
    Canceler& c;
    ~Done() { c(); }
  } done{cancel};
  return use(**client, bounded);
}

// Every network a container could join (host and null drivers, "none", "host" and "ingress"
// left out), the others by name and then this system's own default network. The listing's
// failures are returned; a failed inspection only zeroes that network's count. Bounded by 5 s.
// `project` is the compose project whose default network is this system's own.
Result<std::vector<DockerNetwork>> ListDockerNetworks(const Context& ctx,
                                                      const DockerDaemon& daemon,
                                                      std::string_view project);

}  // namespace keldra::gateway::engine
