#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/docker/entities.h"
#include "metrics/docker/proxy_routes.h"

// Why an application has (or lacks) a public address: which proxy directories, containers and
// routes this node found, and what each route would attach to.
namespace keldra::metrics::docker {

struct TraefikDirStatus {
  std::string Path;
  bool Readable = false;
  std::int64_t YAMLFiles = 0;  // configuration files counted in it
};

struct TraefikRouteStatus {
  std::string Host;
  std::string URL;
  std::string UpstreamHost;
  std::int64_t UpstreamPort = 0;
  std::vector<std::string> MatchedContainers;
  std::vector<std::string> MatchedProjects;
  bool Attached = false;
  std::string Reason;
};

// Empty lists of the four status members are written as null.
struct TraefikDiscoveryReport {
  std::vector<std::string> EnvDirs;
  std::vector<std::string> DiscoveredDirs;
  std::vector<std::string> DefaultDirs;
  std::string HostRoot;
  std::vector<std::string> ProxyCandidates;
  std::vector<TraefikDirStatus> Dirs;
  std::vector<TraefikRouteStatus> Routes;
  std::vector<std::string> NginxEnvDirs;
  std::vector<std::string> NginxDiscoveredDirs;
  std::vector<std::string> NginxDefaultDirs;
  std::vector<TraefikDirStatus> NginxDirs;
  std::vector<TraefikRouteStatus> NginxRoutes;
};

void to_json(nlohmann::ordered_json& j, const TraefikDirStatus& d);
void to_json(nlohmann::ordered_json& j, const TraefikRouteStatus& r);
void to_json(nlohmann::ordered_json& j, const TraefikDiscoveryReport& r);

// One status per route, in route order, as the attachment would decide it against these
// containers (name, project, service and published ports are what count).
std::vector<TraefikRouteStatus> simulateRouteAttachment(
    const std::vector<traefikRoute>& routes, const std::vector<DockerContainer>& containers);

}  // namespace keldra::metrics::docker
