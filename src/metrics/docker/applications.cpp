/*
 * Turns one inventory of containers into a sorted list of applications. BuildApplications groups
 * containers by project and sums their figures while walking, then derives service count, order,
 * icon and update counters once the groups are complete. If asked, it hands the list to
 * regroupByCommonPrefix, which folds applications with related names together through
 * mergeApplications, where the derived values are worked out again. Names, links and icons come
 * from container labels, read in a fixed order of preference where the first usable answer wins.
 * Nothing is kept between calls.
 */
#include "metrics/docker/applications.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <unordered_map>

#include "lib/base/strings.h"
#include "metrics/docker/proxy_routes.h"
#include "metrics/kind/json_fields.h"
#include "platform/appicons/appicons.h"

namespace keldra::metrics::docker {

namespace {

using ojson = nlohmann::ordered_json;
using Labels = std::map<std::string, std::string>;

// Matched as prefixes of a lower-cased image name, so entries must be lower case. Keep the array
// size equal to the number of entries: a missing one would be an empty string, which is a prefix
// of every image name.
constexpr std::array<std::string_view, 44> kInfraImages = {
    "postgres",        "postgresql", "pgvector",  "timescaledb", "supabase",
    "mysql",           "mariadb",    "percona",   "mongo",       "mongodb",
    "redis",           "valkey",     "keydb",     "dragonfly",   "memcached",
    "rabbitmq",        "kafka",      "zookeeper", "nats",        "pulsar",
    "elasticsearch",   "opensearch", "solr",      "meilisearch", "typesense",
    "clickhouse",      "cassandra",  "scylla",    "cockroach",   "influxdb",
    "victoriametrics", "etcd",       "consul",    "vault",       "minio",
    "garage",          "traefik",    "haproxy",   "varnish",     "pgbouncer",
    "pgadmin",         "adminer",    "mailhog",   "maildev"};

// Compared with the whole service name, not as prefixes: "db" matches but "dbadmin" does not. A
// size larger than the list would add an empty entry and make containers without a service match.
constexpr std::array<std::string_view, 22> kInfraServices = {
    "db",      "database", "postgres", "mysql",  "mariadb", "mongo",    "redis", "cache",
    "valkey",  "queue",    "mq",       "broker", "amqp",    "rabbitmq", "kafka", "search",
    "elastic", "storage",  "s3",       "minio",  "proxy",   "traefik"};

// A null map, a missing key and an empty value all give an empty string, so callers need only one
// test.
std::string Label(const Labels* labels, const std::string& key) {
  if (labels == nullptr) return {};
  auto it = labels->find(key);
  return it == labels->end() ? std::string() : it->second;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return strings::ToLower(a) == strings::ToLower(b);
}

// Only these become links: a label could otherwise smuggle a javascript: or data: address into
// the dashboard.
bool IsWebURL(std::string_view url) {
  std::string lower = strings::ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool Published(const DockerPort& p) { return p.PublicPort != 0 || !p.PublicURL.empty(); }

// The memory percentage is recomputed from the sums, since percentages of different limits can't
// be added: 100 of 400 plus 100 without a limit gives 200 of 400, or 50. With no limit at all the
// percentage is left as it was, which avoids dividing by zero.
void AddStats(DockerStats& sum, const DockerStats& s) {
  sum.CPUPercent += s.CPUPercent;
  sum.CPULimit += s.CPULimit;
  sum.CPUPercentOfLimit += s.CPUPercentOfLimit;
  sum.MemoryUsage += s.MemoryUsage;
  sum.MemoryLimit += s.MemoryLimit;
  sum.NetworkRx += s.NetworkRx;
  sum.NetworkTx += s.NetworkTx;
  sum.BlockRead += s.BlockRead;
  sum.BlockWrite += s.BlockWrite;
  if (sum.MemoryLimit != 0) {
    sum.MemoryPercent =
        static_cast<double>(sum.MemoryUsage) / static_cast<double>(sum.MemoryLimit) * 100;
  }
}

// Private port and IP take no part in the comparison, so the IPv4 and IPv6 bindings of public port
// 8080 become one entry, and the first one met is kept.
void AddPort(std::vector<DockerPort>& ports, const DockerPort& p) {
  if (!Published(p)) return;
  for (const auto& q : ports) {
    if (q.PublicPort == p.PublicPort && q.Type == p.Type && q.PublicURL == p.PublicURL) return;
  }
  ports.push_back(p);
}

// Mounts without a source are skipped. The same source mounted at two destinations stays as two
// entries.
void AddVolume(std::vector<DockerMount>& volumes, const DockerMount& m) {
  if (m.Type == "tmpfs" || m.Source.empty()) return;
  for (const auto& v : volumes) {
    if (v.Type == m.Type && v.Source == m.Source && v.Destination == m.Destination) return;
  }
  volumes.push_back(m);
}

// Replicas of a named service count once, while each container without a service name counts as
// its own: api, api and one unnamed give 2.
std::int64_t CountServices(const std::vector<DockerContainer>& containers) {
  std::set<std::string> named;
  std::int64_t unnamed = 0;
  for (const auto& c : containers) {
    if (c.Service.empty()) {
      ++unnamed;
    } else {
      named.insert(c.Service);
    }
  }
  return static_cast<std::int64_t>(named.size()) + unnamed;
}

// BuildApplications calls this before choosing the icon, because ties in that choice go to the
// first container.
void SortMembers(DockerApplication& a) {
  std::stable_sort(a.Containers.begin(), a.Containers.end(),
                   [](const auto& x, const auto& y) { return x.Name < y.Name; });
  std::stable_sort(a.Ports.begin(), a.Ports.end(), [](const DockerPort& x, const DockerPort& y) {
    return std::tie(x.PublicPort, x.PrivatePort, x.Type, x.PublicURL) <
           std::tie(y.PublicPort, y.PrivatePort, y.Type, y.PublicURL);
  });
  std::stable_sort(a.Volumes.begin(), a.Volumes.end(),
                   [](const DockerMount& x, const DockerMount& y) {
                     return std::tie(x.Destination, x.Source) < std::tie(y.Destination, y.Source);
                   });
}

// The first host written between backquotes after a Host( matcher.
std::string RuleHost(std::string_view rule) {
  // A matcher without a backquoted, non-empty host is passed over and the search resumes behind
  // it; 5 is the length of "Host(".
  for (std::size_t at = rule.find("Host("); at != std::string_view::npos;
       at = rule.find("Host(", at + 5)) {
    std::size_t i = at + 5;
    while (i < rule.size() && (rule[i] == ' ' || rule[i] == '\t')) ++i;
    if (i >= rule.size() || rule[i] != '`') continue;
    std::size_t end = rule.find('`', i + 1);
    if (end == std::string_view::npos) continue;
    std::string host(rule.substr(i + 1, end - i - 1));
    if (!host.empty()) return host;
  }
  return {};
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output. Host, volumes, icon and URL are left out when zero or empty, but ports is present
// even then.
void to_json(ojson& j, const DockerApplication& a) {
  j = ojson::object();
  j["project"] = a.Project;
  if (a.HostID != 0) j["host_id"] = a.HostID;
  j["display_name"] = a.DisplayName;
  j["is_singleton"] = a.IsSingleton;
  j["total_containers"] = a.TotalContainers;
  j["running_containers"] = a.RunningContainers;
  j["service_count"] = a.ServiceCount;
  j["containers"] = metrics::kind::ListJson(a.Containers);
  j["stats"] = a.Stats;
  j["ports"] = a.Ports.empty() ? ojson(nullptr) : metrics::kind::ListJson(a.Ports);
  j["total_size_rw"] = a.TotalSizeRw;
  j["total_size_root_fs"] = a.TotalSizeRootFs;
  if (!a.Volumes.empty()) j["volumes"] = metrics::kind::ListJson(a.Volumes);
  j["updates_available"] = a.UpdatesAvailable;
  j["patches_available"] = a.PatchesAvailable;
  j["major_updates_available"] = a.MajorUpdatesAvailable;
  if (!a.IconSlug.empty()) j["icon_slug"] = a.IconSlug;
  if (!a.PublicURL.empty()) j["public_url"] = a.PublicURL;
}

ResolvedProject resolveProject(const Labels* labels, std::string_view name) {
  if (auto p = Label(labels, "com.docker.compose.project"); !p.empty()) {
    return {p, Label(labels, "com.docker.compose.service"), false};
  }
  if (auto ns = Label(labels, "com.docker.stack.namespace"); !ns.empty()) {
    std::string service = Label(labels, "com.docker.swarm.service.name");
    // Service "shop_api" in stack "shop" becomes "api"; a name without the stack prefix is kept
    // whole.
    if (service.starts_with(ns + "_")) service = service.substr(ns.size() + 1);
    return {ns, service, false};
  }
  // A swarm service outside a stack serves as both project and service.
  if (auto s = Label(labels, "com.docker.swarm.service.name"); !s.empty()) return {s, s, false};
  return {std::string(name), "", true};
}

std::string humanizeProject(std::string_view name) {
  std::string text(name);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && strings::IsSpace(text[i])) ++i;
    if (i >= text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !strings::IsSpace(text[end])) ++end;
    std::string word = text.substr(i, end - i);
    // Only the first letter changes, so "myAPI" becomes "MyAPI". The cast matters because toupper
    // is undefined for negative char values.
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out += ' ';
    out += word;
    i = end;
  }
  return out;
}

// A comma takes precedence over a blank: "a b,c" gives "a b", while "a b" gives "a". The last trim
// removes blanks left before the comma.
std::string firstToken(std::string_view value) {
  std::string_view v = strings::Trim(value);
  if (auto comma = v.find(','); comma != std::string_view::npos) {
    v = v.substr(0, comma);
  } else if (auto blank = v.find(' '); blank != std::string_view::npos) {
    v = v.substr(0, blank);
  }
  return std::string(strings::Trim(v));
}

// One router with any of the three signs settles it for the whole container. For a certresolver
// key the value is not looked at.
bool traefikIsTLS(const Labels& labels) {
  for (const auto& [k, v] : labels) {
    if (!k.starts_with("traefik.http.routers.")) continue;
    if (k.ends_with(".tls") && EqualsFold(v, "true")) return true;
    if (k.find(".tls.certresolver") != std::string::npos) return true;
    if (k.ends_with(".entrypoints") && strings::ToLower(v).find("websecure") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string publicURL(const Labels* labels) {
  if (labels == nullptr) return {};
  // A value that is not a web address does not end the search; the next key gets its turn.
  for (const char* key : {"keldra.url", "keldra.href", "homepage.href",
                          "homepage.instance.public.href", "homepage.instance.internal.href"}) {
    std::string v(strings::Trim(Label(labels, key)));
    if (!v.empty() && IsWebURL(v)) return v;
  }
  if (EqualsFold(Label(labels, "traefik.enable"), "true")) {
    // The map is ordered by key, so among several routers the alphabetically first with a readable
    // host wins.
    for (const auto& [k, v] : *labels) {
      if (!k.starts_with("traefik.http.routers.") || !k.ends_with(".rule")) continue;
      if (auto host = RuleHost(v); !host.empty()) {
        return (traefikIsTLS(*labels) ? "https://" : "http://") + host;
      }
    }
  }
  if (auto host = firstToken(Label(labels, "VIRTUAL_HOST")); !host.empty()) {
    std::string scheme = Label(labels, "LETSENCRYPT_HOST").empty() ? "http://" : "https://";
    std::string port(strings::Trim(Label(labels, "VIRTUAL_PORT")));
    if (port.empty() || port == "80" || port == "443") return scheme + host;
    return scheme + host + ":" + port;
  }
  if (auto caddy = std::string(strings::Trim(Label(labels, "caddy"))); !caddy.empty()) {
    std::string token = firstToken(caddy);
    // A bare host gets https, an http or https address is kept as written, and one with another
    // scheme falls through to the next label.
    if (token.find("://") == std::string::npos) return "https://" + token;
    if (IsWebURL(token)) return token;
  }
  if (auto host = firstToken(Label(labels, "virtual.host")); !host.empty()) {
    return "https://" + host;
  }
  return {};
}

std::string lastImageSegment(std::string_view image) {
  std::string_view s = strings::Trim(image);
  // The path is cut before the tag, otherwise the colon of a registry port would end the name:
  // "registry:5000/team/app" must give "app", not "registry".
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  if (auto cut = s.find_first_of(":@"); cut != std::string_view::npos) s = s.substr(0, cut);
  return std::string(s);
}

std::string slugify(std::string_view text) { return platform::appicons::Slugify(text); }

// Either sign is enough, so a custom image running as service "db" counts as infrastructure too.
bool isInfraContainer(const DockerContainer& c) {
  std::string image = strings::ToLower(lastImageSegment(c.Image));
  for (auto word : kInfraImages) {
    if (!image.empty() && image.starts_with(word)) return true;
  }
  std::string service = strings::ToLower(strings::Trim(c.Service));
  return std::find(kInfraServices.begin(), kInfraServices.end(), service) != kInfraServices.end();
}

// A non-infrastructure container scores 100, a published port 20 and a label URL 10. The last two
// reach only 30 together, so a database never outranks an application container. The strict
// comparison keeps the earliest on a tie. An empty list gives 0, so callers must check for that
// before indexing.
std::size_t pickMainContainerIndex(const std::vector<DockerContainer>& containers) {
  std::size_t best = 0;
  int best_score = -1;
  for (std::size_t i = 0; i < containers.size(); ++i) {
    const auto& c = containers[i];
    int score = isInfraContainer(c) ? 0 : 100;
    if (c.Ports && std::any_of(c.Ports->begin(), c.Ports->end(), Published)) score += 20;
    if (!publicURL(&c.Labels).empty()) score += 10;
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

// Each fallback is used only when the slug before it came out empty.
std::string imageDerivedSlug(const DockerContainer& c) {
  if (auto s = slugify(lastImageSegment(c.Image)); !s.empty()) return s;
  if (auto s = slugify(c.Service); !s.empty()) return s;
  return slugify(c.Project);
}

std::string resolveAppIcon(const std::vector<DockerContainer>& containers) {
  if (containers.empty()) return {};
  // Separate loops, so that this label on any container beats a plain "icon" label on an earlier
  // one.
  for (const auto& c : containers) {
    std::string v(strings::Trim(Label(&c.Labels, "keldra.icon")));
    if (!v.empty()) return v;
  }
  for (const auto& c : containers) {
    std::string v(strings::Trim(Label(&c.Labels, "icon")));
    // Other values of this label are ignored rather than taken as a slug.
    if (v.starts_with("http://") || v.starts_with("https://")) return v;
  }
  return imageDerivedSlug(containers[pickMainContainerIndex(containers)]);
}

std::string firstContainerPortURL(const DockerContainer& c) {
  std::string best;
  int best_rank = 0;
  if (!c.Ports) return best;
  for (const auto& p : *c.Ports) {
    if (p.PublicURL.empty()) continue;
    int rank = publicURLRank(p.PublicURL);
    // The lowest rank wins and equal ranks go to the smaller URL, so the result does not depend on
    // port order. The empty test admits the first candidate before best_rank means anything.
    if (best.empty() || rank < best_rank || (rank == best_rank && p.PublicURL < best)) {
      best = p.PublicURL;
      best_rank = rank;
    }
  }
  return best;
}

std::vector<std::string> nameTokens(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : name) {
    if (c == '-' || c == '_') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Since "-" is always the joiner, names split at "_" and at "-" yield the same prefix. An n beyond
// the token count simply takes them all.
std::string JoinNameTokens(const std::vector<std::string>& tokens, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < tokens.size(); ++i) {
    if (i) out += '-';
    out += tokens[i];
  }
  return out;
}

std::vector<DockerApplication> BuildApplications(const DockerMetric* snapshot,
                                                 bool prefix_grouping) {
  std::vector<DockerApplication> apps;
  if (snapshot == nullptr || !snapshot->Stacks) return apps;
  // Maps a project to its position in apps; positions stay valid when the vector reallocates,
  // pointers would not.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& stack : *snapshot->Stacks) {
    for (const auto& c : stack.Containers) {
      if (EqualsFold(Label(&c.Labels, "com.docker.compose.oneoff"), "true")) continue;
      const std::string key = c.Project.empty() ? c.Name : c.Project;
      // The size before the insertion is the index the new application will get, so a fresh key
      // must be followed by exactly one push_back.
      auto [it, fresh] = index.try_emplace(key, apps.size());
      if (fresh) {
        DockerApplication a;
        a.Project = key;
        a.DisplayName = humanizeProject(key);
        // Decided by the first container of the project.
        a.IsSingleton = resolveProject(&c.Labels, c.Name).lone;
        apps.push_back(std::move(a));
      }
      // Taken after the push_back above, which may move the elements.
      DockerApplication& a = apps[it->second];
      a.Containers.push_back(c);
      ++a.TotalContainers;
      if (c.State == "running") ++a.RunningContainers;
      AddStats(a.Stats, c.Stats);
      if (c.Ports) {
        for (const auto& p : *c.Ports) AddPort(a.Ports, p);
      }
      a.TotalSizeRw += c.SizeRw;
      a.TotalSizeRootFs += c.SizeRootFs;
      for (const auto& m : c.Mounts) AddVolume(a.Volumes, m);
      // The first container that offers a URL decides, and its own labels go before its port URLs.
      // This follows snapshot order, as sorting comes later.
      if (a.PublicURL.empty()) a.PublicURL = publicURL(&c.Labels);
      if (a.PublicURL.empty()) a.PublicURL = firstContainerPortURL(c);
    }
  }
  for (auto& a : apps) {
    a.ServiceCount = CountServices(a.Containers);
    SortMembers(a);
    a.IconSlug = resolveAppIcon(a.Containers);
    for (const auto& c : a.Containers) {
      // An update under an unchanged version string, such as 1.2 to 1.2, is a patch. It stays out
      // of UpdatesAvailable unless a newer version is known as well, in which case the container
      // counts in both.
      bool patch =
          c.UpdateAvailable && !c.RemoteVersion.empty() && c.RemoteVersion == c.ImageVersion;
      if (patch) ++a.PatchesAvailable;
      if ((c.UpdateAvailable && !patch) || !c.NewerVersion.empty()) ++a.UpdatesAvailable;
      if (!c.NewerMajorVersion.empty()) ++a.MajorUpdatesAvailable;
    }
  }
  // Must come before the final sort, because merged applications get new names.
  if (prefix_grouping) apps = regroupByCommonPrefix(std::move(apps));
  std::stable_sort(apps.begin(), apps.end(),
                   [](const auto& x, const auto& y) { return x.Project < y.Project; });
  return apps;
}

// The first pass merges on the longest shared prefix, the second joins the results when at least
// two tokens agree. From a-b-c-1, a-b-c-2 and a-b-d, pass one gives a-b-c and a-b-d, pass two a-b.
// Requiring two tokens keeps results such as a-b and a-c apart.
std::vector<DockerApplication> regroupByCommonPrefix(std::vector<DockerApplication> apps) {
  return groupByPrefix(groupByPrefix(std::move(apps), 1), 2);
}

std::vector<DockerApplication> groupByPrefix(std::vector<DockerApplication> apps,
                                             std::size_t min_tokens) {
  if (apps.size() < 2) return apps;
  std::vector<std::vector<std::string>> tokens;
  std::unordered_map<std::string, int> counts;
  for (const auto& a : apps) {
    tokens.push_back(nameTokens(a.Project));
    // Counts, for every prefix of sufficient length, how many applications have it.
    for (std::size_t n = min_tokens; n <= tokens.back().size(); ++n) {
      ++counts[JoinNameTokens(tokens.back(), n)];
    }
  }
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // The tags keep a project's own name from colliding with an equal prefix, and later tell which
    // groups may merge.
    std::string key = "self:" + apps[i].Project;
    // Goes from longest to shortest, so the most specific shared prefix wins. The n > 0 test stops
    // the unsigned counter from wrapping if min_tokens is 0.
    for (std::size_t n = tokens[i].size(); n >= min_tokens && n > 0; --n) {
      std::string prefix = JoinNameTokens(tokens[i], n);
      if (counts[prefix] >= 2) {
        key = "pfx:" + prefix;
        break;
      }
    }
    auto& members = groups[key];
    // Remembers first appearance, because the unordered map has no dependable iteration order.
    if (members.empty()) order.push_back(key);
    members.push_back(i);
  }
  std::vector<DockerApplication> out;
  for (const auto& key : order) {
    const auto& members = groups[key];
    std::set<std::string> compose_projects;
    for (std::size_t i : members) {
      for (const auto& c : apps[i].Containers) {
        if (!c.ComposeConfigFiles.empty() && !c.Project.empty()) compose_projects.insert(c.Project);
      }
    }
    // Two compose projects, each with its own files, are two applications whatever their names.
    if (members.size() == 1 || !key.starts_with("pfx:") || compose_projects.size() >= 2) {
      // An application belongs to exactly one group, so it is moved from only once. A lone
      // container grouped with two such compose projects stays separate as well.
      for (std::size_t i : members) out.push_back(std::move(apps[i]));
      continue;
    }
    std::vector<DockerApplication> group;
    for (std::size_t i : members) group.push_back(std::move(apps[i]));
    // Drops the four characters of "pfx:".
    out.push_back(mergeApplications(key.substr(4), std::move(group)));
  }
  return out;
}

DockerApplication mergeApplications(const std::string& name,
                                    std::vector<DockerApplication> members) {
  // Sorting first makes the host, the first URL found and the kept duplicates independent of the
  // order of members.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& x, const auto& y) { return x.Project < y.Project; });
  DockerApplication m;
  m.Project = name;
  m.DisplayName = humanizeProject(name);
  if (!members.empty()) m.HostID = members.front().HostID;
  for (auto& a : members) {
    m.Containers.insert(m.Containers.end(), a.Containers.begin(), a.Containers.end());
    m.TotalContainers += a.TotalContainers;
    m.RunningContainers += a.RunningContainers;
    m.TotalSizeRw += a.TotalSizeRw;
    m.TotalSizeRootFs += a.TotalSizeRootFs;
    m.UpdatesAvailable += a.UpdatesAvailable;
    m.PatchesAvailable += a.PatchesAvailable;
    m.MajorUpdatesAvailable += a.MajorUpdatesAvailable;
    AddStats(m.Stats, a.Stats);
    // Ports and volumes were deduplicated per member only, so they pass through the same filters
    // again.
    for (const auto& p : a.Ports) AddPort(m.Ports, p);
    for (const auto& v : a.Volumes) AddVolume(m.Volumes, v);
    if (m.PublicURL.empty()) m.PublicURL = a.PublicURL;
  }
  m.IconSlug = resolveAppIcon(m.Containers);
  // The flags of the members no longer hold and are replaced by the merged container count.
  m.IsSingleton = m.Containers.size() == 1;
  // Counted afresh rather than summed, since a service name found in two members is one service.
  m.ServiceCount = CountServices(m.Containers);
  SortMembers(m);
  return m;
}

}  // namespace keldra::metrics::docker
