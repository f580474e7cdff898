#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/dockerclient/client.h"
#include "lib/log/logger.h"
#include "metrics/docker/discovery.h"
#include "metrics/docker/entities.h"
#include "metrics/docker/registry.h"
#include "metrics/docker/settings.h"

namespace keldra::metrics::docker {

// Names a container that may have been recreated since it was seen; any member may be empty.
struct ContainerLogRef {
  std::string ID;
  std::string Name;
  std::string Project;
  std::string Service;
  std::string SwarmService;
};

// The only reader of the local Docker Engine for the inventory.
class DockerMetricsCollector {
 public:
  virtual ~DockerMetricsCollector() = default;
  // Releases the client's idle connections; never fails.
  virtual Status Close() = 0;
  // Never fails: an unreachable daemon or a failed listing is reported inside the metric.
  virtual Result<DockerMetric> CollectDockerMetrics(const Context& ctx) = 0;
  // The container's last `tail` lines (200 when below 1) of standard output and error, with
  // timestamps. On a read failure `out` holds what was read before it.
  virtual Status GetContainerLogs(const Context& ctx, const ContainerLogRef& ref, int tail,
                                  std::string& out) = 0;
  // A reachability answer younger than 5 s is reused.
  virtual bool IsDockerAvailable(const Context& ctx) = 0;
  // Runs proxy route discovery afresh and tells what each route would attach to; changes
  // nothing. A collector without proxy discovery reports nothing.
  virtual TraefikDiscoveryReport DiscoveryReport(const Context&) { return {}; }
};

struct CollectorOptions {
  // Logical processors available to the process; 0: ask the system.
  int processors = 0;
  // The daemon's address and whether stacks are merged by name prefix; the defaults when empty.
  SettingsSource settings;
  // Opens the Engine client; by default at the daemon the settings name at that moment.
  std::function<Result<std::unique_ptr<dockerclient::Client>>()> open_client;
  // The host's root file system as seen from here (HOST_ROOT); empty when it is our own.
  std::string host_root;
  // Where image update checks look for tags and remote versions.
  RegistryOptions registry;
  // The monotonic clock of the reachability checks and of the discovery caches; tests move it
  // by hand.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The gateway's routes, shown as the addresses of the containers they lead to.
  GatewayRoutesLookup gateway_routes;
};

// Opens the client at once (8 s at most); an unreachable daemon leaves it to be opened by a later
// reachability check. The directories serve proxy route discovery.
std::unique_ptr<DockerMetricsCollector> NewDockerCollector(log::Logger logger,
                                                           std::vector<std::string> traefik_dirs,
                                                           std::vector<std::string> nginx_dirs,
                                                           CollectorOptions options = {});

// With prefix grouping, stacks whose names share a prefix of name tokens are merged under the
// longest shared prefix.
std::vector<DockerStack> mergeStacksByCommonPrefix(std::vector<DockerStack> stacks,
                                                   bool prefix_grouping);

// A creation time as RFC 3339 with whole seconds in its own offset; unreadable: now, in UTC.
std::string parseContainerCreatedTime(std::string_view text);
// The same for a finish time; empty, unreadable or the zero time give "".
std::string parseContainerFinishedTime(std::string_view text);

}  // namespace keldra::metrics::docker
