#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/hosts/entities.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metrics/docker/applications.h"

// Ready-made upstreams for routes: every published TCP port of every container on every known
// host, from the container inventories the Docker integration keeps per host.
namespace keldra::gateway::engine {

struct Target {
  std::uint64_t HostID = 0;
  std::string HostName;
  std::string HostMAC;
  std::string IPv4;
  std::string App;
  std::string Container;
  int Port = 0;
  int PrivatePort = 0;
  std::string Image;
};
nlohmann::ordered_json ToJson(const Target& t);

class TargetSource {
 public:
  virtual ~TargetSource() = default;
  virtual Result<std::vector<Target>> Targets(const Context& ctx) const = 0;
};

// All host rows (this machine first), and the applications of one host's newest inventory.
using HostLister = std::function<Result<std::vector<cluster::hosts::Host>>(const Context&)>;
using ApplicationLister = std::function<Result<std::vector<metrics::docker::DockerApplication>>(
    const Context&, std::uint64_t host_id)>;

// Only the host listing fails the list; a host whose inventory cannot be read is left out.
std::unique_ptr<TargetSource> NewDockerTargetSource(HostLister hosts, ApplicationLister apps);

}  // namespace keldra::gateway::engine
