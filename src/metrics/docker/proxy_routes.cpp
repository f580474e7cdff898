/*
 * Decides which containers a proxy route belongs to and writes its public URL onto one of their
 * ports. enrichWithProxyRoutes drives this: it sorts the routes by how useful their URL is,
 * matches each against the snapshot's containers, and attaches the URL if the matches lie in a
 * single project. The ranking rests on a small URL parser that separates malformed text from text
 * without a host. The remaining functions translate paths between a container, the host and a
 * mounted host root, for the code that locates and reads configuration.
 */
#include "metrics/docker/proxy_routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/docker/files.h"

namespace keldra::metrics::docker {

namespace {

// The caller must pass a lower-case name, as the comparison is exact.
bool IsLocalName(std::string_view lower) {
  return lower == "127.0.0.1" || lower == "localhost" || lower == "host.docker.internal" ||
         lower == "gateway.docker.internal";
}

// The upstream reaches the container through a published port rather than by its name.
bool LocalUpstream(const traefikRoute& r) {
  return r.UpstreamIsIP || IsLocalName(strings::ToLower(r.UpstreamHost));
}

// Empty text is rejected here, so ParseURLParts checks for an empty port first. The range test
// does not depend on the locale.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string traefikRoute::URL() const {
  if (Host.empty()) return {};
  std::string scheme = Scheme.empty() ? "http" : Scheme;
  std::string url = scheme + "://" + Host;
  bool default_port = PublicPort <= 0 || (PublicPort == 80 && scheme == "http") ||
                      (PublicPort == 443 && scheme == "https");
  if (!default_port) url += fmt::format(":{}", PublicPort);
  return url;
}

std::optional<URLParts> ParseURLParts(std::string_view text) {
  text = strings::Trim(text);
  URLParts out;
  std::string_view rest;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    out.scheme = strings::ToLower(text.substr(0, sep));
    // Covers "://host" too, where the scheme is empty. The cast is needed because isalpha is
    // undefined for negative char values.
    if (out.scheme.empty() || !std::isalpha(static_cast<unsigned char>(out.scheme[0]))) {
      return std::nullopt;
    }
    for (char c : out.scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    rest = text.substr(sep + 3);
  } else if (text.starts_with("//")) {
    rest = text.substr(2);
  } else {
    // No authority: a relative reference or an opaque one, neither of which names a host.
    return URLParts{};
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so an unescaped "@" inside a password does not become
  // part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string_view port;
  // Brackets are handled before the search for a colon, since an IPv6 address contains colons
  // itself: "[::1]:8080" gives the host "::1" and the port "8080".
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    out.host = std::string(authority);
  }
  // A trailing colon with no port, as in "host:", is accepted; "host:80a" is not. The number's
  // range is not checked.
  if (!port.empty() && !AllDigits(port)) return std::nullopt;
  out.port = std::string(port);
  return out;
}

bool IsIPAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // fits an IPv6 address, the larger of the two results.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

int publicURLRank(std::string_view url) {
  auto u = ParseURLParts(url);
  if (!u || u->host.empty()) return 100;
  std::string host = strings::ToLower(u->host);
  bool local = IsLocalName(host) || host.ends_with(".local") || host.ends_with(".localhost") ||
               host.ends_with(".internal") || IsIPAddress(host);
  int rank = local ? 40 : (host.find('.') == std::string::npos ? 20 : 0);
  if (u->scheme != "https") rank += 10;
  return rank;
}

std::vector<traefikRoute> sortRoutesByPreference(const std::vector<traefikRoute>& routes) {
  std::vector<std::pair<int, std::string>> keys;
  std::vector<std::size_t> order(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    std::string url = routes[i].URL();
    // The rank is computed before emplace_back runs, and the string is moved only inside that
    // call, so the rank still sees the full URL.
    keys.emplace_back(publicURLRank(url), std::move(url));
    order[i] = i;
  }
  // Sorts indices by rank and then by URL, leaving the keys in place. Equal keys keep their input
  // order, so the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<traefikRoute> out;
  out.reserve(routes.size());
  for (std::size_t i : order) out.push_back(routes[i]);
  return out;
}

bool routeMatchesContainer(const traefikRoute& route, const DockerContainer& c) {
  const std::string& up = route.UpstreamHost;
  if (up.empty()) return false;
  if (LocalUpstream(route)) {
    // Many containers can sit behind one local address, so the published port is the sole clue;
    // without a port nothing can match.
    if (route.UpstreamPort == 0 || !c.Ports) return false;
    return std::any_of(c.Ports->begin(), c.Ports->end(),
                       [&](const DockerPort& p) { return p.PublicPort == route.UpstreamPort; });
  }
  if (up == c.Project || up == c.Service || up == c.Name) return true;
  // Matches replica names such as "shop_web.1.abc" for the upstream "shop_web". The dot keeps
  // "shop_web2" from matching.
  if (c.Name.starts_with(up + ".")) return true;
  // Both parts must be present, otherwise an upstream such as "-web" would match a container
  // without a project.
  if (!c.Project.empty() && !c.Service.empty()) {
    return up == c.Project + "-" + c.Service || up == c.Project + "_" + c.Service;
  }
  return false;
}

void attachRouteURL(DockerContainer& c, const traefikRoute& route) {
  const std::string url = route.URL();
  if (!c.Ports) c.Ports.emplace();
  auto& ports = *c.Ports;
  for (const auto& p : ports) {
    // The same URL may arrive from several sources; the first one stays and the repeat is dropped.
    if (p.PublicURL == url) return;
  }
  const bool local = LocalUpstream(route);
  for (auto& p : ports) {
    // A local upstream names the published port, a container name the private one. Port 0 leaves
    // the choice open, and the first entry without a URL is taken.
    bool eligible = route.UpstreamPort == 0 || (local ? p.PublicPort == route.UpstreamPort
                                                      : p.PrivatePort == route.UpstreamPort);
    if (eligible && p.PublicURL.empty()) {
      p.PublicURL = url;
      return;
    }
  }
  // With no free matching entry the URL gets one of its own, so a URL attached earlier is not
  // overwritten.
  ports.push_back(DockerPort{.PrivatePort = route.UpstreamPort, .Type = "tcp", .PublicURL = url});
}

void enrichWithProxyRoutes(DockerMetric* snapshot, const std::vector<traefikRoute>& routes,
                           const log::Logger* logger) {
  if (snapshot == nullptr || routes.empty() || !snapshot->Stacks) return;
  // The pointers stay valid because attaching changes a container's ports, not the vectors that
  // hold the containers.
  std::vector<DockerContainer*> containers;
  for (auto& s : *snapshot->Stacks) {
    for (auto& c : s.Containers) containers.push_back(&c);
  }
  // Better URLs go first, so they claim the existing port entries before weaker ones.
  for (const auto& route : sortRoutesByPreference(routes)) {
    if (route.URL().empty()) continue;
    std::vector<DockerContainer*> matched;
    // A container without a project adds the empty name, so it and a compose container together
    // count as two projects.
    std::set<std::string> projects;
    for (DockerContainer* c : containers) {
      if (!routeMatchesContainer(route, *c)) continue;
      matched.push_back(c);
      projects.insert(c->Project);
    }
    if (!matched.empty() && projects.size() == 1) {
      // Several matches within one project, such as replicas of a service, each receive the URL.
      for (DockerContainer* c : matched) attachRouteURL(*c, route);
    } else if (logger != nullptr) {
      logger->Debug("Traefik route not attached", {{"host", route.Host},
                                                   {"upstream", route.UpstreamHost},
                                                   {"port", route.UpstreamPort},
                                                   {"matched_containers", matched.size()},
                                                   {"matched_projects", projects.size()}});
    }
  }
}

std::string ResolveHostRoot(std::string_view configured) {
  configured = strings::Trim(configured);
  if (!configured.empty()) return path::Clean(configured);
  // The error_code overload reports failure as false instead of throwing. An empty result means
  // that no host root is used.
  std::error_code ec;
  return std::filesystem::is_directory("/host", ec) ? "/host" : "";
}

// With the host root "/host", "/etc/traefik" yields itself and then "/host/etc/traefik". A path
// already below the root is not prefixed again, and repeats keep their first position.
std::vector<std::string> expandTraefikDirs(const std::vector<std::string>& dirs,
                                           const std::string& host_root) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view p) {
    p = strings::Trim(p);
    if (p.empty()) return;
    std::string clean = path::Clean(p);
    if (clean == "." || clean == "/" || !seen.insert(clean).second) return;
    out.push_back(std::move(clean));
  };
  for (const auto& raw : dirs) {
    std::string_view d = strings::Trim(raw);
    add(d);
    if (!host_root.empty() && path::IsAbs(d) && !d.starts_with(host_root + "/")) {
      add(path::Join(host_root, d));
    }
  }
  return out;
}

// The longest matching mount wins. With /etc/traefik from /srv/t and /etc/traefik/dynamic from
// /srv/d, the path /etc/traefik/dynamic/a.yml becomes /srv/d/a.yml. The flag tells whether a mount
// applied; without one the path comes back unchanged.
std::pair<std::string, bool> containerPathToHost(
    std::string_view p, const std::vector<dockerclient::MountPoint>& mounts) {
  const dockerclient::MountPoint* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    if (m.Source.empty()) continue;
    std::string_view dest = m.Destination;
    while (dest.ends_with("/")) dest.remove_suffix(1);
    // A mount at "/" is empty once its slashes are stripped, and is skipped.
    if (dest.empty()) continue;
    // The slash check stops a mount at /etc/nginx from claiming /etc/nginx2.
    bool match =
        p == dest || (p.starts_with(dest) && p.size() > dest.size() && p[dest.size()] == '/');
    if (match && dest.size() > best_len) {
      best = &m;
      best_len = dest.size();
    }
  }
  if (best == nullptr) return {std::string(p), false};
  // The remainder is empty or starts with a slash, so no separator has to be added.
  return {best->Source + std::string(p.substr(best_len)), true};
}

std::optional<std::string> readHostFile(const std::string& p, const std::string& host_root,
                                        std::size_t max_bytes) {
  // The path as given takes precedence; the one below the host root is a fallback, tried for
  // absolute paths.
  if (auto text = ReadRegularFile(p, max_bytes)) return text;
  if (!host_root.empty() && path::IsAbs(p))
    return ReadRegularFile(path::Join(host_root, p), max_bytes);
  return std::nullopt;
}

}  // namespace keldra::metrics::docker
