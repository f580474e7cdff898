#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/dockerclient/client.h"
#include "lib/log/logger.h"
#include "metrics/docker/entities.h"

// Public addresses found in reverse-proxy configuration: the route record every source (Traefik
// files, nginx and proxy-manager configuration, the gateway) produces, its attachment to the
// ports of the containers it forwards to, and the preference among several addresses.
namespace keldra::metrics::docker {

// One public host name served by a reverse proxy and the address it forwards to.
struct traefikRoute {
  std::string Host;  // letter case as configured
  std::string Scheme;
  // Without port, brackets and a leading "tasks."; empty when no upstream was found.
  std::string UpstreamHost;
  int PublicPort = 0;  // 0: the scheme's default port
  int UpstreamPort = 0;
  bool UpstreamIsIP = false;

  // "scheme://host[:port]"; empty without a host.
  std::string URL() const;

  friend bool operator==(const traefikRoute&, const traefikRoute&) = default;
};

// The routes of the gateway; a source that cannot answer returns none.
using ProxyRouteSource = std::function<std::vector<traefikRoute>(const Context&)>;

// The gateway's routes, which the gateway provides to the modules as a service: the container
// view shows them as its applications' addresses.
struct GatewayRoutes {
  ProxyRouteSource source;
};
// The gateway's route source as it is at the moment of the call; empty when there is none. The
// container kind finds it among its inputs under kGatewayRoutesInput.
using GatewayRoutesLookup = std::function<ProxyRouteSource()>;
inline constexpr const char* kGatewayRoutesInput = "gateway routes";

// The parts of an absolute URL that route discovery needs.
struct URLParts {
  std::string scheme;
  std::string host;  // without port and brackets
  std::string port;  // as written; may be empty
};
// Fails for text that is not "scheme://authority..." (or "//authority...") or whose port is
// not a number.
std::optional<URLParts> ParseURLParts(std::string_view text);
bool IsIPAddress(std::string_view host);

// Lower is better: 0 public HTTPS, 10 public HTTP, 20/30 single-label, 40/50 local, 100 unusable.
int publicURLRank(std::string_view url);
// A copy sorted stably by rank of the URL, then by the URL.
std::vector<traefikRoute> sortRoutesByPreference(const std::vector<traefikRoute>& routes);

bool routeMatchesContainer(const traefikRoute& route, const DockerContainer& c);
void attachRouteURL(DockerContainer& c, const traefikRoute& route);
// Attaches each route's URL to the containers of one project it forwards to; a route that
// matches no container or several projects stays unattached (logged at debug level).
void enrichWithProxyRoutes(DockerMetric* snapshot, const std::vector<traefikRoute>& routes,
                           const log::Logger* logger);

// Where the host's file system is mounted when this server runs in a container: the configured
// HOST_ROOT, trimmed and cleaned, else "/host" when that directory exists, else "".
std::string ResolveHostRoot(std::string_view configured);

// Trims and cleans each path, adds its copy under the host root, drops "", ".", "/" and repeats.
std::vector<std::string> expandTraefikDirs(const std::vector<std::string>& dirs,
                                           const std::string& host_root);

// The host path of a path inside a container, by its longest matching mount; the path itself
// and false without one.
std::pair<std::string, bool> containerPathToHost(
    std::string_view path, const std::vector<dockerclient::MountPoint>& mounts);

// The file, or for an absolute path the same under the host root; at most max_bytes are read,
// and a longer file is refused.
std::optional<std::string> readHostFile(const std::string& path, const std::string& host_root,
                                        std::size_t max_bytes);

}  // namespace keldra::metrics::docker
