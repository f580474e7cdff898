#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dockerclient/client.h"
#include "metrics/docker/proxy_routes.h"

// Routes from Traefik's file provider: the dynamic configuration files of the configured,
// discovered and default directories, and where a Traefik container keeps them on the host.
namespace keldra::metrics::docker {

// Tried after every other directory, in this order.
const std::vector<std::string>& DefaultTraefikDirs();

// The largest configuration file read; larger ones are skipped, as are documents whose aliases
// or size go past what a configuration file plausibly holds.
inline constexpr std::size_t kMaxProxyConfigBytes = 1 << 20;

struct traefikRouterSpec {
  std::string Rule;
  std::string Service;
  std::vector<std::string> EntryPoints;
  bool TLS = false;
  std::string CertResolver;
};

// The subset of a dynamic configuration file that names hosts and upstreams.
struct traefikDoc {
  std::map<std::string, traefikRouterSpec> Routers;
  // Service name -> its load balancer's server URLs, in order.
  std::map<std::string, std::vector<std::string>> Services;
};

// None for text that is not YAML, or goes past the node budget.
std::optional<traefikDoc> parseTraefikDoc(std::string_view text);

// Host names of a router rule, in order, without wildcards and repeats.
std::vector<std::string> hostsFromRule(std::string_view rule);

struct Upstream {
  std::string host;
  int port = 0;
};
std::optional<Upstream> parseUpstreamURL(std::string_view text);

std::string traefikScheme(const std::vector<std::string>& entry_points, bool tls, bool cert_store,
                          std::string_view host);

// The proxy's HTTP and HTTPS ports from the gateway's marker line; (0, 0) without one.
std::pair<int, int> gatewayPorts(std::string_view text);

// Every route of the files in the expanded directory list (uncached).
std::vector<traefikRoute> parseTraefikDirs(const std::vector<std::string>& dirs,
                                           const std::string& host_root);

bool isTraefikContainer(const dockerclient::ContainerSummary& c);
// A Traefik container, or one that publishes port 80 or 443 on the host.
bool isProxyCandidate(const dockerclient::ContainerSummary& c);

// The host directories a proxy container's arguments and mounts point to; repeats possible.
std::vector<std::string> introspectProxyContainer(const dockerclient::ContainerInspect& inspect,
                                                  const std::string& host_root);

// Up to two host directories named by a static configuration file at a host path.
std::vector<std::string> traefikDirsFromStaticConfig(
    const std::string& host_path, const std::vector<dockerclient::MountPoint>& mounts,
    const std::string& host_root);

}  // namespace keldra::metrics::docker
