/*
 * Turns Traefik's dynamic configuration files into routes from a host name to an upstream, and
 * works out which host directories a proxy container keeps such files in. parseTraefikDirs reads
 * the files of the expanded directories one by one, merges routers and services by name across
 * them, and joins the two at the end, so a router may name a service from another file. A file
 * that can't be read or parsed is skipped and the rest still count. introspectProxyContainer takes
 * a container's arguments and mounts instead and translates container paths to host paths through
 * the mounts.
 */
#include "metrics/docker/traefik.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "metrics/docker/files.h"

namespace keldra::metrics::docker {

namespace {

// Enough for any real configuration; a document past it is someone's experiment or an attack.
constexpr std::size_t kMaxRouters = 10000;
constexpr std::size_t kMaxServices = 10000;
// Applies to the entry points of one router and to the servers of one service. Going past any of
// the three limits rejects the whole document; nothing is cut short.
constexpr std::size_t kMaxListItems = 1000;

// Missing nodes, nulls, lists and maps read as "", so callers can't tell an absent value from an
// empty one.
std::string Scalar(const YAML::Node& n) { return n && n.IsScalar() ? n.Scalar() : std::string(); }

// A missing or non-map parent gives an undefined node, so lookups can be nested without checks in
// between. The !n test has to come first, because yaml-cpp throws when a missing node is asked for
// its type. The node is const, so looking up an absent key does not add it to the document.
YAML::Node Child(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return n[key];
}

// Just the text is lowered, so word must be given in lower case. The cast keeps bytes above 127
// from reaching tolower as negative values, which is undefined.
bool EqualsFoldPrefix(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// "/conf/extra.yml" gives "/conf", "/extra.yml" gives "/" and "extra.yml" gives ".".
std::string DirOf(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Trailing slashes are dropped first, so "/etc/traefik/" gives "traefik"; "/" gives an empty name.
std::string BaseOf(std::string_view p) {
  while (p.size() > 1 && p.ends_with("/")) p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

const std::vector<std::string>& DefaultTraefikDirs() {
  static const std::vector<std::string> dirs = {"/etc/dokploy/traefik/dynamic",
                                                "/etc/traefik/dynamic", "/etc/traefik/conf.d",
                                                "/data/traefik/dynamic"};
  return dirs;
}

// Valid YAML of another shape is no failure: without an http map, or with routers written as a
// list, the document comes back with those parts empty.
std::optional<traefikDoc> parseTraefikDoc(std::string_view text) {
  if (text.size() > kMaxProxyConfigBytes) return std::nullopt;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  traefikDoc doc;
  // Walking the nodes can throw as well as loading them, so it has its own guard with the same
  // outcome.
  try {
    YAML::Node http = Child(root, "http");
    YAML::Node routers = Child(http, "routers");
    if (routers && routers.IsMap()) {
      if (routers.size() > kMaxRouters) return std::nullopt;
      for (const auto& kv : routers) {
        traefikRouterSpec spec;
        const YAML::Node& r = kv.second;
        spec.Rule = Scalar(Child(r, "rule"));
        spec.Service = Scalar(Child(r, "service"));
        YAML::Node eps = Child(r, "entryPoints");
        if (eps && eps.IsSequence()) {
          // An alias refers to its target's node, so this counts the first level alone. Nested
          // lists inside it become "" through Scalar and are not walked, which keeps heavily
          // aliased documents cheap.
          if (eps.size() > kMaxListItems) return std::nullopt;
          for (const auto& ep : eps) spec.EntryPoints.push_back(Scalar(ep));
        }
        YAML::Node tls = Child(r, "tls");
        // An empty map, "tls: {}", turns TLS on; a bare "tls:" is null and does not.
        spec.TLS = tls && !tls.IsNull();
        spec.CertResolver = Scalar(Child(tls, "certResolver"));
        doc.Routers[Scalar(kv.first)] = std::move(spec);
      }
    }
    YAML::Node services = Child(http, "services");
    if (services && services.IsMap()) {
      if (services.size() > kMaxServices) return std::nullopt;
      for (const auto& kv : services) {
        std::vector<std::string> urls;
        YAML::Node servers = Child(Child(kv.second, "loadBalancer"), "servers");
        if (servers && servers.IsSequence()) {
          if (servers.size() > kMaxListItems) return std::nullopt;
          for (const auto& s : servers) urls.push_back(Scalar(Child(s, "url")));
        }
        doc.Services[Scalar(kv.first)] = std::move(urls);
      }
    }
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return doc;
}

// Looks for "host(" in any case, then takes the backquoted names up to the next ")". HostRegexp
// and HostSNI don't match, since their bracket does not follow "host" directly. A matcher without
// a closing bracket ends the scan, and the hosts found before it are kept.
std::vector<std::string> hostsFromRule(std::string_view rule) {
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < rule.size()) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = at; i + 5 <= rule.size(); ++i) {
      if (EqualsFoldPrefix(rule, i, "host(")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) break;
    std::size_t open = found + 5;
    std::size_t close = rule.find(')', open);
    if (close == std::string_view::npos) break;
    std::string_view args = rule.substr(open, close - open);
    std::size_t q = 0;
    while (true) {
      std::size_t a = args.find('`', q);
      if (a == std::string_view::npos) break;
      std::size_t b = args.find('`', a + 1);
      if (b == std::string_view::npos) break;
      if (b > a + 1) {
        std::string h(strings::Trim(args.substr(a + 1, b - a - 1)));
        // The insert comes last, so just names that pass the other tests are remembered. Names are
        // compared after trimming: "` a.example.com `" and "`a.example.com`" give one host.
        if (!h.empty() && h.find('*') == std::string::npos && seen.insert(h).second) {
          hosts.push_back(std::move(h));
        }
        q = b + 1;
      } else {
        // "``" is no match; the second backquote may open the next name.
        q = a + 1;
      }
    }
    at = close + 1;
  }
  return hosts;
}

std::optional<Upstream> parseUpstreamURL(std::string_view text) {
  auto u = ParseURLParts(text);
  if (!u || u->host.empty()) return std::nullopt;
  std::string host = u->host;
  if (host.starts_with("tasks.")) host.erase(0, 6);
  if (host.empty()) return std::nullopt;
  int port = 0;
  // At most nine digits are converted, and 999,999,999 still fits an int; a longer port stays 0,
  // as does a missing one. stoi throws on text that is no number, so this relies on ParseURLParts
  // to refuse such ports.
  if (!u->port.empty() && u->port.size() < 10) port = std::stoi(u->port);
  return Upstream{std::move(host), port};
}

// The first sign of HTTPS decides: an entry point's name, then the router's TLS, then a
// certificate store, which counts just for hosts with a dot. With a store and no other sign,
// "a.example.com" is https and "intranet" is http.
std::string traefikScheme(const std::vector<std::string>& entry_points, bool tls, bool cert_store,
                          std::string_view host) {
  for (const auto& ep : entry_points) {
    std::string e = strings::ToLower(strings::Trim(ep));
    if (e == "https" || e == "websecure") return "https";
  }
  if (tls) return "https";
  if (cert_store && host.find('.') != std::string_view::npos) return "https";
  return "http";
}

// The first complete marker at the start of a line wins. One that is indented or lacks a number is
// passed over and the search goes on behind it.
std::pair<int, int> gatewayPorts(std::string_view text) {
  constexpr std::string_view kMarker = "# keldra-gateway: http_port=";
  std::size_t at = 0;
  while ((at = text.find(kMarker, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t i = at + kMarker.size();
      auto digits = [&](std::size_t& pos) -> std::optional<long long> {
        std::size_t start = pos;
        long long v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Digits stop adding up once the value reaches 1,000,000,000, so it stays below
          // 10,000,000,000 and can't overflow; the rest are still consumed. The min below then
          // brings it into int range.
          if (v < 1'000'000'000) v = v * 10 + (text[pos] - '0');
          ++pos;
        }
        if (pos == start) return std::nullopt;
        return v;
      };
      auto http = digits(i);
      constexpr std::string_view kHTTPS = " https_port=";
      if (http && text.substr(i).starts_with(kHTTPS)) {
        i += kHTTPS.size();
        if (auto https = digits(i)) {
          return {static_cast<int>(std::min(*http, 1'000'000'000LL)),
                  static_cast<int>(std::min(*https, 1'000'000'000LL))};
        }
      }
    }
    at += kMarker.size();
  }
  return {0, 0};
}

// Routers and services are collected in full before they are joined. A name defined again in a
// later file replaces the earlier definition whole, server list included, so the order of
// directories and files matters. Routes come out sorted by router name, then in the order of the
// rule's hosts.
std::vector<traefikRoute> parseTraefikDirs(const std::vector<std::string>& dirs,
                                           const std::string& host_root) {
  std::map<std::string, traefikRouterSpec> routers;
  std::map<std::string, std::vector<std::string>> services;
  // A marker speaks for its whole file, so its ports are noted for each router defined there.
  std::map<std::string, std::pair<int, int>> marker_ports;
  bool cert_store = false;
  for (const auto& dir : expandTraefikDirs(dirs, host_root)) {
    DirFiles files = ListDirFiles(dir);
    for (const auto& name : files.names) {
      // Traefik's certificate storage: its presence is enough, the content is not read, and it
      // counts for the routes of every directory.
      if (name == "acme.json") {
        cert_store = true;
        continue;
      }
      if (!name.ends_with(".yml") && !name.ends_with(".yaml")) continue;
      auto text = ReadRegularFile(path::Join(dir, name), kMaxProxyConfigBytes);
      if (!text) continue;
      auto doc = parseTraefikDoc(*text);
      if (!doc) continue;
      auto ports = gatewayPorts(*text);
      for (auto& [rname, spec] : doc->Routers) {
        if (ports.first > 0 || ports.second > 0) {
          marker_ports[rname] = ports;
        }
        routers[rname] = std::move(spec);
      }
      for (auto& [sname, urls] : doc->Services) services[sname] = std::move(urls);
    }
  }
  std::vector<traefikRoute> routes;
  for (const auto& [rname, spec] : routers) {
    auto hosts = hostsFromRule(spec.Rule);
    if (hosts.empty()) continue;
    // Stays at an empty host and port 0 when the service is unknown or has no usable URL; the
    // route is still returned.
    Upstream up;
    if (auto it = services.find(spec.Service); it != services.end()) {
      // The first URL that parses stands for the service; further servers are ignored.
      for (const auto& url : it->second) {
        if (auto parsed = parseUpstreamURL(url)) {
          up = *parsed;
          break;
        }
      }
    }
    auto marker = marker_ports.find(rname);
    for (const auto& h : hosts) {
      // Decided per host, because the certificate store rule depends on the host; two hosts of one
      // rule may so get different schemes and public ports.
      std::string scheme = traefikScheme(spec.EntryPoints, spec.TLS, cert_store, h);
      int public_port = 0;
      if (marker != marker_ports.end()) {
        public_port = scheme == "https" ? marker->second.second : marker->second.first;
      }
      routes.push_back(traefikRoute{.Host = h,
                                    .Scheme = scheme,
                                    .UpstreamHost = up.host,
                                    .PublicPort = public_port,
                                    .UpstreamPort = up.port});
    }
  }
  return routes;
}

bool isTraefikContainer(const dockerclient::ContainerSummary& c) {
  if (strings::Contains(strings::ToLower(c.Image), "traefik")) return true;
  for (const auto& n : c.Names) {
    std::string_view name = n;
    if (name.starts_with("/")) name.remove_prefix(1);
    if (strings::Contains(strings::ToLower(name), "traefik")) return true;
  }
  return false;
}

bool isProxyCandidate(const dockerclient::ContainerSummary& c) {
  if (isTraefikContainer(c)) return true;
  for (const auto& p : c.Ports) {
    if (p.PublicPort == 80 || p.PublicPort == 443) return true;
  }
  return false;
}

// Paths in the file are the container's own, so both are translated through its mounts. For a
// filename the directory around it is returned. An unreadable or invalid file gives an empty list.
std::vector<std::string> traefikDirsFromStaticConfig(
    const std::string& host_path, const std::vector<dockerclient::MountPoint>& mounts,
    const std::string& host_root) {
  auto text = readHostFile(host_path, host_root, kMaxProxyConfigBytes);
  if (!text) return {};
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception&) {
    return {};
  }
  YAML::Node file = Child(Child(root, "providers"), "file");
  std::vector<std::string> out;
  std::string dir(strings::Trim(Scalar(Child(file, "directory"))));
  if (!dir.empty()) out.push_back(containerPathToHost(dir, mounts).first);
  std::string filename(strings::Trim(Scalar(Child(file, "filename"))));
  if (!filename.empty()) out.push_back(containerPathToHost(DirOf(filename), mounts).first);
  return out;
}

std::vector<std::string> introspectProxyContainer(const dockerclient::ContainerInspect& inspect,
                                                  const std::string& host_root) {
  std::vector<std::string> out;
  std::vector<std::string> args;
  if (inspect.HasConfig) {
    // Docker runs the entrypoint followed by the command, so a flag may stand in either. The flags
    // are matched in their "--name=value" form.
    args = inspect.Entrypoint;
    args.insert(args.end(), inspect.Cmd.begin(), inspect.Cmd.end());
  }
  auto append = [&](std::vector<std::string> more) {
    for (auto& m : more) out.push_back(std::move(m));
  };
  for (std::string_view a : args) {
    constexpr std::string_view kDir = "--providers.file.directory=";
    constexpr std::string_view kFile = "--providers.file.filename=";
    if (a.starts_with(kDir)) {
      out.push_back(containerPathToHost(a.substr(kDir.size()), inspect.Mounts).first);
    }
    if (a.starts_with(kFile)) {
      out.push_back(containerPathToHost(DirOf(a.substr(kFile.size())), inspect.Mounts).first);
    }
    for (std::string_view flag : {"--configfile=", "--configFile="}) {
      if (a.starts_with(flag)) {
        // Translated first, since the file is opened from the host's side while the argument names
        // a path inside the container.
        auto host = containerPathToHost(a.substr(flag.size()), inspect.Mounts).first;
        append(traefikDirsFromStaticConfig(host, inspect.Mounts, host_root));
      }
    }
  }
  for (const auto& m : inspect.Mounts) {
    if (m.Source.empty()) continue;
    // Finds a static configuration file that is mounted on its own, even when no argument names
    // it.
    std::string last = BaseOf(m.Destination);
    if (last == "traefik.yml" || last == "traefik.yaml") {
      append(traefikDirsFromStaticConfig(m.Source, inspect.Mounts, host_root));
    }
    // Bind mounts alone, as their source is a path chosen on the host. Both the directory and its
    // "dynamic" subdirectory are added without a look at whether they exist.
    if (m.Type == "bind" && strings::Contains(strings::ToLower(m.Source), "traefik")) {
      out.push_back(m.Source);
      out.push_back(path::Join(m.Source, "dynamic"));
    }
  }
  return out;
}

}  // namespace keldra::metrics::docker
