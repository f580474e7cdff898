#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/dockerclient/client.h"
#include "metrics/docker/proxy_routes.h"

// Routes from nginx server blocks and from a proxy manager's per-host files, read from host
// directories or copied out of running nginx containers.
namespace keldra::metrics::docker {

// Tried after every other directory, in this order.
const std::vector<std::string>& DefaultNginxDirs();
// Copied out of nginx containers, in this order.
const std::vector<std::string>& NginxContainerPaths();

// The largest configuration file taken from an archive; a longer one is parsed from its start.
inline constexpr std::size_t kMaxNginxEntryBytes = 1 << 20;
// The largest configuration file read from a host directory.
inline constexpr std::size_t kMaxNginxFileBytes = 16 << 20;

// Not hidden, and without an extension or with ".conf".
bool nginxConfigFileName(std::string_view name);

std::string stripNginxComments(std::string_view text);
// The bodies of the top-level server blocks; an unbalanced block ends the list.
std::vector<std::string> nginxServerBlocks(std::string_view text);
std::vector<std::string> nginxServerNames(std::string_view block);
std::string nginxListenScheme(std::string_view block);

struct NginxUpstream {
  std::string host;
  int port = 0;
  bool is_ip = false;
};
std::optional<NginxUpstream> nginxUpstream(std::string_view block);
std::string substituteNginxVars(std::string_view text,
                                const std::map<std::string, std::string>& vars);

std::vector<traefikRoute> routesFromNginxConf(std::string_view text);

// Every route of the configuration files in the expanded directory list, the first of a host
// and URL kept (uncached).
std::vector<traefikRoute> parseNginxDirs(const std::vector<std::string>& dirs,
                                         const std::string& host_root);

// The routes of the configuration files in a tar stream; nothing is written to disk. A stream
// that is not a tar yields no routes; the error is only for a libarchive that cannot be loaded.
Result<std::vector<traefikRoute>> parseNginxTar(std::string_view tar);

bool isNginxContainer(const dockerclient::ContainerSummary& c);
// The host directories an nginx container's mounts point to.
std::vector<std::string> introspectNginxContainer(const dockerclient::ContainerInspect& inspect);

// Appends the routes whose host and URL are new to out.
void AppendNewRoutes(std::vector<traefikRoute>& out, const std::vector<traefikRoute>& routes);

}  // namespace keldra::metrics::docker
