/*
 * Collects proxy routes from four sources and attaches their public URLs to the containers of a
 * metrics snapshot. For files, control runs from container inspection, which yields directories,
 * through a cached parse of configured, discovered and default directories, to
 * enrichWithProxyRoutes. Routes copied out of nginx containers and routes from the gateway follow
 * after the files. The discovery results share one reader-writer lock, while the three parsed
 * route caches have a mutex apiece. The report follows the same directories but inspects
 * containers and parses files afresh, then simulates the attachment to explain its outcome.
 */
#include "metrics/docker/proxy_discovery.h"

#include <set>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/docker/applications.h"
#include "metrics/docker/files.h"
#include "metrics/docker/nginx.h"
#include "metrics/docker/traefik.h"

namespace keldra::metrics::docker {

namespace {

using namespace std::chrono_literals;

// Directories come from container inspections and are kept twice as long as the routes read from
// them.
constexpr auto kDiscoveryReuse = 60s;
constexpr auto kRoutesReuse = 30s;

using Listing = std::vector<dockerclient::ContainerSummary>;

// Takes the first list by value so that a caller can move it in; order is kept and repeats stay.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Trimmed, cleaned, without "", ".", "/" and repeats.
void AddCleaned(std::vector<std::string>& out, const std::vector<std::string>& paths) {
  // The linear search keeps the order of first appearance, which decides the order in which
  // directories are parsed.
  for (const auto& p : paths) {
    std::string_view t = strings::Trim(p);
    if (t.empty()) continue;
    std::string clean = path::Clean(t);
    if (clean == "." || clean == "/") continue;
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
}

std::string FirstName(const dockerclient::ContainerSummary& c) {
  // A container without names gives an empty string, which Report replaces with the image.
  if (c.Names.empty()) return {};
  std::string_view n = c.Names.front();
  // Docker lists names with a leading slash: "/edge-traefik" becomes "edge-traefik".
  if (n.starts_with("/")) n.remove_prefix(1);
  return std::string(n);
}

std::vector<std::string> Inspected(const Context& ctx, dockerclient::Client& client,
                                   const std::string& id, const ProxyDiscovery::Introspect& read) {
  auto inspect = client.InspectContainer(ctx, id);
  // A failed inspection, for instance of a container removed since the listing, counts as no
  // directories, so the remaining containers are still examined.
  if (!inspect) return {};
  return read(*inspect);
}

// Keeps one entry per directory, unreadable ones included, so that the report shows where the
// search went as well as what it found. The counts predicate decides which file names are tallied.
std::vector<TraefikDirStatus> DirStatuses(const std::vector<std::string>& dirs,
                                          const std::function<bool(const std::string&)>& counts) {
  std::vector<TraefikDirStatus> out;
  for (const auto& d : dirs) {
    DirFiles files = ListDirFiles(d);
    TraefikDirStatus st{.Path = d, .Readable = files.readable};
    for (const auto& n : files.names) {
      if (counts(n)) ++st.YAMLFiles;
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace

ProxyDiscovery::ProxyDiscovery(log::Logger logger, Options options)
    : logger_(std::move(logger)), options_([&] {
        // options_ is const, so the default clock has to be filled in before the move. Later code
        // calls options_.now() without checking it.
        if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
        return std::move(options);
      }()) {}

// The order of the four sources is their precedence: a URL attached earlier occupies a port entry,
// and a later one must find another free entry or add its own. Discovery has to finish before the
// file parse, because its directories are part of the parse's input.
void ProxyDiscovery::Attach(const Context& ctx, dockerclient::Client* client, const Listing& listed,
                            DockerMetric& snapshot) {
  auto traefik =
      LoadTraefikRoutes(Concat(options_.traefik_dirs, DiscoverTraefikDirs(ctx, client, listed)));
  enrichWithProxyRoutes(&snapshot, traefik, &logger_);
  auto nginx_files =
      LoadNginxRoutes(Concat(options_.nginx_dirs, DiscoverNginxDirs(ctx, client, listed)));
  enrichWithProxyRoutes(&snapshot, nginx_files, &logger_);
  enrichWithProxyRoutes(&snapshot, NginxRoutesFromContainers(ctx, client, listed), &logger_);
  enrichWithProxyRoutes(&snapshot, GatewayRoutes(ctx), &logger_);
}

std::vector<std::string> ProxyDiscovery::DiscoverDirs(const Context& ctx,
                                                      dockerclient::Client* client,
                                                      const Listing& listed, Discovered& found,
                                                      const DirsOfContainer& dirs_of,
                                                      std::string_view message) {
  // Inspection runs between the two locked sections, so slow Docker calls do not block readers of
  // the cache. Two callers that both find it stale may therefore both inspect, and the later one
  // to store wins.
  const auto now = options_.now();
  {
    std::shared_lock lock(mu_);
    // Without a client the last known list is returned whatever its age, and it is empty if
    // nothing was discovered yet.
    if (!client || (found.at && now - *found.at < kDiscoveryReuse)) return found.dirs;
  }
  std::vector<std::string> dirs;
  for (const auto& c : listed) {
    // dirs_of returns an empty function for a container to skip, so that container costs no
    // inspection.
    if (auto inspected = dirs_of(c)) AddCleaned(dirs, Inspected(ctx, *client, c.ID, inspected));
  }
  {
    std::unique_lock lock(mu_);
    found.dirs = dirs;
    // The clock is read again, so the reuse period starts when the inspections end. An empty
    // result is kept for that period too.
    found.at = options_.now();
  }
  if (!dirs.empty()) logger_.Debug(message, {{"dirs", strings::Join(dirs, ",")}});
  return dirs;
}

std::vector<std::string> ProxyDiscovery::DiscoverTraefikDirs(const Context& ctx,
                                                             dockerclient::Client* client,
                                                             const Listing& listed) {
  return DiscoverDirs(
      ctx, client, listed, traefik_found_,
      [this](const dockerclient::ContainerSummary& c) -> Introspect {
        // The null pointer becomes an empty Introspect, which DiscoverDirs tests before
        // inspecting.
        if (!isProxyCandidate(c)) return nullptr;
        return [this](const dockerclient::ContainerInspect& inspect) {
          return introspectProxyContainer(inspect, options_.host_root);
        };
      },
      "Discovered Traefik config dirs from container introspection");
}

std::vector<std::string> ProxyDiscovery::DiscoverNginxDirs(const Context& ctx,
                                                           dockerclient::Client* client,
                                                           const Listing& listed) {
  return DiscoverDirs(
      ctx, client, listed, nginx_found_,
      [](const dockerclient::ContainerSummary& c) -> Introspect {
        // Wider than the Traefik selection: a proxy candidate that is not recognised as an nginx
        // container is inspected for nginx directories as well.
        if (!isNginxContainer(c) && !isProxyCandidate(c)) return nullptr;
        return introspectNginxContainer;
      },
      "Discovered nginx config dirs from container introspection");
}

std::vector<traefikRoute> ProxyDiscovery::NginxRoutesFromContainers(const Context& ctx,
                                                                    dockerclient::Client* client,
                                                                    const Listing& listed) {
  const auto now = options_.now();
  {
    std::shared_lock lock(mu_);
    // The same rule as in DiscoverDirs, with the shorter period: a copy finished 29 s ago is
    // reused, one finished 30 s ago is not.
    if (!client || (nginx_container_at_ && now - *nginx_container_at_ < kRoutesReuse)) {
      return nginx_container_routes_;
    }
  }
  std::vector<traefikRoute> routes;
  for (const auto& c : listed) {
    if (!isNginxContainer(c)) continue;
    for (const auto& p : NginxContainerPaths()) {
      auto tar = client->CopyFromContainer(ctx, c.ID, p);
      // A path that cannot be copied is passed over, and the container's other paths are still
      // tried.
      if (!tar) continue;
      auto parsed = parseNginxTar(*tar);
      if (!parsed) {
        logger_.Warn("Cannot read nginx config copied from a container",
                     {{"container", c.ID}, {"error", parsed.error().Message()}});
        // An unreadable archive costs its own routes but not those gathered from other paths and
        // containers.
        continue;
      }
      AppendNewRoutes(routes, *parsed);
    }
  }
  {
    std::unique_lock lock(mu_);
    nginx_container_routes_ = routes;
    nginx_container_at_ = options_.now();
  }
  if (!routes.empty()) {
    logger_.Debug("Read nginx routes from container filesystem", {{"routes", routes.size()}});
  }
  return routes;
}

std::vector<traefikRoute> ProxyDiscovery::LoadRoutes(
    Routes& cache, std::mutex& mu, const std::function<std::vector<traefikRoute>()>& parse) {
  std::lock_guard lock(mu);
  const auto now = options_.now();
  // The directories captured by parse are not part of the cache key, so a newly discovered
  // directory takes effect once the current entry expires.
  if (cache.expires && *cache.expires > now) return cache.routes;
  cache.routes = parse();
  // Counted from the end of the parse: one that starts at 0 s and takes 5 s is reused until 35 s.
  cache.expires = options_.now() + kRoutesReuse;
  return cache.routes;
}

std::vector<traefikRoute> ProxyDiscovery::LoadTraefikRoutes(std::vector<std::string> dirs) {
  // Defaults go last, after the configured and the discovered directories.
  dirs = Concat(std::move(dirs), DefaultTraefikDirs());
  return LoadRoutes(traefik_files_, traefik_files_mu_,
                    [&] { return parseTraefikDirs(dirs, options_.host_root); });
}

std::vector<traefikRoute> ProxyDiscovery::LoadNginxRoutes(std::vector<std::string> dirs) {
  dirs = Concat(std::move(dirs), DefaultNginxDirs());
  return LoadRoutes(nginx_files_, nginx_files_mu_,
                    [&] { return parseNginxDirs(dirs, options_.host_root); });
}

std::vector<traefikRoute> ProxyDiscovery::GatewayRoutes(const Context& ctx) {
  // The lookup runs on each call, ahead of the cache, so when it yields no source the routes
  // cached from an earlier one are not returned.
  ProxyRouteSource source = options_.gateway_routes ? options_.gateway_routes() : nullptr;
  if (!source) return {};
  return LoadRoutes(gateway_, gateway_mu_, [&] { return source(ctx); });
}

// Inspects containers directly instead of going through DiscoverDirs, so the directories reflect
// the present state. Repeats may remain in the discovered lists and are dropped later by
// expandTraefikDirs.
TraefikDiscoveryReport ProxyDiscovery::Report(const Context& ctx, dockerclient::Client* client,
                                              const Listing* listed) {
  TraefikDiscoveryReport r{.EnvDirs = options_.traefik_dirs,
                           .DefaultDirs = DefaultTraefikDirs(),
                           .HostRoot = options_.host_root,
                           .NginxEnvDirs = options_.nginx_dirs,
                           .NginxDefaultDirs = DefaultNginxDirs()};
  if (client == nullptr || listed == nullptr) return r;
  for (const auto& c : *listed) {
    if (!isProxyCandidate(c)) continue;
    std::string name = FirstName(c);
    r.ProxyCandidates.push_back(name.empty() ? c.Image : name + " (" + c.Image + ")");
    auto found = Inspected(ctx, *client, c.ID, [&](const auto& inspect) {
      return introspectProxyContainer(inspect, options_.host_root);
    });
    r.DiscoveredDirs.insert(r.DiscoveredDirs.end(), found.begin(), found.end());
  }
  for (const auto& c : *listed) {
    if (!isNginxContainer(c) && !isProxyCandidate(c)) continue;
    auto found = Inspected(ctx, *client, c.ID, introspectNginxContainer);
    r.NginxDiscoveredDirs.insert(r.NginxDiscoveredDirs.end(), found.begin(), found.end());
  }
  // Configured directories come first, then discovered ones, then the defaults, the same order
  // that Attach uses.
  auto traefik_dirs = expandTraefikDirs(Concat(Concat(r.EnvDirs, r.DiscoveredDirs), r.DefaultDirs),
                                        options_.host_root);
  r.Dirs = DirStatuses(traefik_dirs, [](const std::string& n) {
    return n.ends_with(".yml") || n.ends_with(".yaml");
  });
  auto nginx_dirs =
      expandTraefikDirs(Concat(Concat(r.NginxEnvDirs, r.NginxDiscoveredDirs), r.NginxDefaultDirs),
                        options_.host_root);
  // The YAMLFiles counter is shared by both reports; here it holds the number of nginx
  // configuration files.
  r.NginxDirs =
      DirStatuses(nginx_dirs, [](const std::string& n) { return nginxConfigFileName(n); });

  // Rebuilds from the listing the fields that route matching reads: name, project, service and
  // ports. The simulation thus works without a collected snapshot.
  std::vector<DockerContainer> sim;
  for (const auto& c : *listed) {
    DockerContainer d;
    d.Name = FirstName(c);
    auto project = resolveProject(&c.Labels, d.Name);
    d.Project = project.project;
    d.Service = project.service;
    d.Labels = c.Labels;
    // Ports is optional and has to be engaged before the loop appends through it.
    d.Ports.emplace();
    for (const auto& p : c.Ports) {
      d.Ports->push_back(
          DockerPort{.PrivatePort = p.PrivatePort, .PublicPort = p.PublicPort, .Type = p.Type});
    }
    sim.push_back(std::move(d));
  }
  r.Routes = simulateRouteAttachment(parseTraefikDirs(traefik_dirs, options_.host_root), sim);
  auto nginx_routes = parseNginxDirs(nginx_dirs, options_.host_root);
  // This part does use the 30 s cache shared with Attach. The routes are appended without removing
  // repeats, so one found both on the host and in a container is listed twice.
  auto inside = NginxRoutesFromContainers(ctx, client, *listed);
  nginx_routes.insert(nginx_routes.end(), inside.begin(), inside.end());
  r.NginxRoutes = simulateRouteAttachment(nginx_routes, sim);
  return r;
}

}  // namespace keldra::metrics::docker
