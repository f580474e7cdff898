/*
 * Explains how proxy routes relate to containers and writes that explanation as JSON.
 * simulateRouteAttachment matches each route against the containers and records either an
 * attachment or a reason for its absence; the to_json overloads then encode those statuses within
 * a TraefikDiscoveryReport. The JSON type keeps insertion order, so the order of the statements is
 * the order of the keys. Empty lists are treated in three ways, as null, as a missing key or as
 * [], and readers of the JSON can tell them apart.
 */
#include "metrics/docker/discovery.h"

#include <set>

namespace keldra::metrics::docker {

namespace {

using ojson = nlohmann::ordered_json;

// The key is present even when there is nothing to list. Elements are encoded by the to_json
// overloads declared in the header.
template <typename T>
void ListOrNull(ojson& j, const char* key, const std::vector<T>& items) {
  j[key] = items.empty() ? ojson(nullptr) : ojson(items);
}

void Omitted(ojson& j, const char* key, const std::vector<std::string>& items) {
  if (!items.empty()) j[key] = items;
}

}  // namespace

void to_json(ojson& j, const TraefikDirStatus& d) {
  j = ojson{{"path", d.Path}, {"readable", d.Readable}, {"yaml_files", d.YAMLFiles}};
}

void to_json(ojson& j, const TraefikRouteStatus& r) {
  j = ojson{{"host", r.Host},
            {"url", r.URL},
            {"upstream_host", r.UpstreamHost},
            {"upstream_port", r.UpstreamPort}};
  Omitted(j, "matched_containers", r.MatchedContainers);
  // An empty project is a project of its own here, so only an empty list is left out.
  if (!r.MatchedProjects.empty()) j["matched_projects"] = r.MatchedProjects;
  j["attached"] = r.Attached;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
}

void to_json(ojson& j, const TraefikDiscoveryReport& r) {
  j = ojson::object();
  Omitted(j, "env_dirs", r.EnvDirs);
  Omitted(j, "discovered_dirs", r.DiscoveredDirs);
  // Written directly, so an empty list appears as [] here, unlike its neighbours.
  j["default_dirs"] = r.DefaultDirs;
  if (!r.HostRoot.empty()) j["host_root"] = r.HostRoot;
  Omitted(j, "proxy_candidates", r.ProxyCandidates);
  ListOrNull(j, "dirs", r.Dirs);
  ListOrNull(j, "routes", r.Routes);
  Omitted(j, "nginx_env_dirs", r.NginxEnvDirs);
  Omitted(j, "nginx_discovered_dirs", r.NginxDiscoveredDirs);
  j["nginx_default_dirs"] = r.NginxDefaultDirs;
  ListOrNull(j, "nginx_dirs", r.NginxDirs);
  ListOrNull(j, "nginx_routes", r.NginxRoutes);
}

std::vector<TraefikRouteStatus> simulateRouteAttachment(
    const std::vector<traefikRoute>& routes, const std::vector<DockerContainer>& containers) {
  std::vector<TraefikRouteStatus> out;
  for (const auto& route : routes) {
    TraefikRouteStatus st{.Host = route.Host,
                          .URL = route.URL(),
                          .UpstreamHost = route.UpstreamHost,
                          .UpstreamPort = route.UpstreamPort};
    // A set, so several containers of one project count once, and the names come out sorted.
    std::set<std::string> projects;
    for (const auto& c : containers) {
      if (!routeMatchesContainer(route, c)) continue;
      st.MatchedContainers.push_back(c.Name);
      projects.insert(c.Project);
    }
    st.MatchedProjects.assign(projects.begin(), projects.end());
    // The order of the checks decides the reason: a missing upstream comes first, whatever
    // matched. Past the second check at least one project exists. Matches shop-web-1 and
    // shop-web-2, both in "shop", attach the route; one more match in "blog" makes it ambiguous.
    if (route.UpstreamHost.empty()) {
      st.Reason = "no upstream resolved from config";
    } else if (st.MatchedContainers.empty()) {
      st.Reason = "no container matches the upstream host";
    } else if (projects.size() == 1) {
      st.Attached = true;
    } else {
      st.Reason = "ambiguous: upstream matches several projects";
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace keldra::metrics::docker
