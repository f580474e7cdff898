#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/docker/entities.h"

// A host's containers seen as applications: the containers of one compose project, swarm stack or
// swarm service, or one lone container, with summed figures, published ports, volumes, update
// counters, an icon key and a public URL. Pure computation: no state, no database, no daemon.
namespace keldra::metrics::docker {

struct DockerApplication {
  std::string Project;
  std::uint64_t HostID = 0;  // filled by the readers, not by BuildApplications
  std::string DisplayName;
  bool IsSingleton = false;
  std::int64_t TotalContainers = 0;
  std::int64_t RunningContainers = 0;
  std::int64_t ServiceCount = 0;
  std::vector<DockerContainer> Containers;
  DockerStats Stats;
  std::vector<DockerPort> Ports;  // encoded null when empty
  std::int64_t TotalSizeRw = 0;
  std::int64_t TotalSizeRootFs = 0;
  std::vector<DockerMount> Volumes;
  std::int64_t UpdatesAvailable = 0;
  std::int64_t PatchesAvailable = 0;
  std::int64_t MajorUpdatesAvailable = 0;
  std::string IconSlug;
  std::string PublicURL;
};

void to_json(nlohmann::ordered_json& j, const DockerApplication& a);

// The applications of one host's inventory, sorted by project; a null inventory has none.
// With prefix grouping, applications that share a name prefix are merged.
std::vector<DockerApplication> BuildApplications(const DockerMetric* snapshot,
                                                 bool prefix_grouping);

struct ResolvedProject {
  std::string project;
  std::string service;
  bool lone = false;
};

// Compose project, else swarm stack, else swarm service, else the container on its own.
ResolvedProject resolveProject(const std::map<std::string, std::string>* labels,
                               std::string_view name);
// "my_cool-app" gives "My Cool App".
std::string humanizeProject(std::string_view name);
// The public URL a container's labels announce; only http and https addresses count.
std::string publicURL(const std::map<std::string, std::string>* labels);
std::string resolveAppIcon(const std::vector<DockerContainer>& containers);
// Splits at every "-" and "_", dropping empty tokens.
std::vector<std::string> nameTokens(std::string_view name);
// The first n tokens joined with "-".
std::string JoinNameTokens(const std::vector<std::string>& tokens, std::size_t n);
std::vector<DockerApplication> regroupByCommonPrefix(std::vector<DockerApplication> apps);
std::vector<DockerApplication> groupByPrefix(std::vector<DockerApplication> apps,
                                             std::size_t min_tokens);
DockerApplication mergeApplications(const std::string& name,
                                    std::vector<DockerApplication> members);

bool isInfraContainer(const DockerContainer& c);
std::size_t pickMainContainerIndex(const std::vector<DockerContainer>& containers);
std::string imageDerivedSlug(const DockerContainer& c);
std::string lastImageSegment(std::string_view image);
std::string slugify(std::string_view text);
bool traefikIsTLS(const std::map<std::string, std::string>& labels);
std::string firstToken(std::string_view value);
// The preferred proxy URL among the container's ports, or empty.
std::string firstContainerPortURL(const DockerContainer& c);

}  // namespace keldra::metrics::docker
