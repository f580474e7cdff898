/*
 * Tests the Traefik reader from its smallest pieces up: rule hosts, scheme, marker ports and
 * upstream URLs as tables of cases, then whole directories, then the paths found from a
 * container's arguments and mounts. The directory tests use a fixture tree or files written to a
 * temporary directory, and go through parseTraefikDirs, so reading, merging and joining are
 * checked together.
 */
#include "metrics/docker/traefik.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::TempDir;

const std::string kFixtures = KELDRA_PROXYCONF_DIR;

// A host that occurs twice keeps its last route, so the map's size counts distinct hosts. Indexing
// it with an unknown host adds an empty route, which is why sizes are checked before the lookups.
std::map<std::string, traefikRoute> ByHost(const std::vector<traefikRoute>& routes) {
  std::map<std::string, traefikRoute> out;
  for (const auto& r : routes) out[r.Host] = r;
  return out;
}

// The cases cover matchers in either case, several names in one matcher, wildcards, look-alike
// matchers, repeats that differ in spaces, and a missing closing bracket.
TEST(HostsFromRuleTest, TakesPlainHostMatchersOnly) {
  struct Case {
    std::string rule;
    std::vector<std::string> want;
  } cases[] = {
      {"Host(`a.example.com`)", {"a.example.com"}},
      {"Host(`a.example.com`) || host(`b.example.com`)", {"a.example.com", "b.example.com"}},
      {"Host(`a.example.com`, `b.example.com`) && PathPrefix(`/api`)",
       {"a.example.com", "b.example.com"}},
      {"Host(`*.example.com`)", {}},
      {"HostRegexp(`{sub:.+}.example.com`) || HostSNI(`x.example.com`)", {}},
      {"Host(` a.example.com `) || Host(`a.example.com`)", {"a.example.com"}},
      {"Host(`unterminated", {}},
      {"PathPrefix(`/`)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostsFromRule(c.rule), c.want) << c.rule;
}

// The cases go down the order of precedence: a telling entry point wins without TLS, TLS wins over
// "web", and the store helps "a.example.com" but not "intranet", which has no dot.
TEST(TraefikSchemeTest, EntryPointsThenTLSThenTheCertificateStore) {
  struct Case {
    std::vector<std::string> eps;
    bool tls, store;
    std::string host, want;
  } cases[] = {
      {{"websecure"}, false, false, "a.example.com", "https"},
      {{" HTTPS "}, false, false, "a.example.com", "https"},
      {{"web"}, true, false, "a.example.com", "https"},
      {{"web"}, false, true, "a.example.com", "https"},
      {{"web"}, false, true, "intranet", "http"},
      {{"web"}, false, false, "a.example.com", "http"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traefikScheme(c.eps, c.tls, c.store, c.host), c.want) << c.host;
  }
}

// Text after the ports, such as " managed", does no harm, and the marker may follow other lines.
// Indented, or with "x" for a number, it counts as absent and gives (0, 0).
TEST(GatewayPortsTest, ReadsTheMarkerLineAnywhereInTheFile) {
  EXPECT_EQ(gatewayPorts("# keldra-gateway: http_port=8080 https_port=8443\n"),
            std::make_pair(8080, 8443));
  EXPECT_EQ(gatewayPorts("http:\n# keldra-gateway: http_port=80 https_port=443 managed\n"),
            std::make_pair(80, 443));
  EXPECT_EQ(gatewayPorts("  # keldra-gateway: http_port=80 https_port=443\n"),
            std::make_pair(0, 0));
  EXPECT_EQ(gatewayPorts("# keldra-gateway: http_port=x https_port=443\n"), std::make_pair(0, 0));
}

// Brackets around an IPv6 address are dropped and a URL without a port gives 0. Without a scheme,
// without a host or with letters for a port there is no upstream at all.
TEST(UpstreamURLTest, HostAndPortWithoutTasksPrefix) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"http://shop-web:8080", true, "shop-web", 8080},
      {" http://tasks.blog:2368/ ", true, "blog", 2368},
      {"http://[fd00::2]:80", true, "fd00::2", 80},
      {"h2c://grpc", true, "grpc", 0},
      {"http://:8080", false, "", 0},
      {"http://tasks.", false, "", 0},
      {"shop-web:8080", false, "", 0},
      {"http://app:abc", false, "", 0},
  };
  for (const auto& c : cases) {
    auto up = parseUpstreamURL(c.url);
    ASSERT_EQ(up.has_value(), c.ok) << c.url;
    if (!up) continue;
    EXPECT_EQ(up->host, c.host) << c.url;
    EXPECT_EQ(up->port, c.port) << c.url;
  }
}

TEST(ParseTraefikDirsTest, FixtureTreeGivesItsRoutes) {
  auto routes = ByHost(parseTraefikDirs({kFixtures + "/traefik/dynamic"}, ""));
  ASSERT_EQ(routes.size(), 5u);
  // PublicPort is not named and so expected to be 0: this route's file carries no marker.
  EXPECT_EQ(routes["shop.example.com"], (traefikRoute{.Host = "shop.example.com",
                                                      .Scheme = "https",
                                                      .UpstreamHost = "shop-web",
                                                      .UpstreamPort = 8080}));
  EXPECT_EQ(routes["www.blog.example.com"].UpstreamHost, "blog");
  EXPECT_EQ(routes["blog.example.com"].Scheme, "http");
  EXPECT_EQ(routes["orphan.example.com"].UpstreamHost, "") << "a missing service still routes";
  // The public port of a file route comes from a gateway marker alone, so 8443 here shows that the
  // marker reached this router.
  EXPECT_EQ(routes["admin.example.com"].URL(), "https://admin.example.com:8443");
  EXPECT_FALSE(routes["admin.example.com"].UpstreamIsIP) << "file routes never say IP";
}

// Router r ends up as b.yaml has it and service s as c.yml has it, so the one route joins
// new.example.com to new:2. Nothing of a.yml is left, neither its host nor its upstream.
TEST(ParseTraefikDirsTest, LaterDefinitionsWinAndACertificateStoreMakesHTTPS) {
  TempDir dir;
  dir.WriteFile("one/a.yml",
                "http:\n  routers:\n    r:\n      rule: Host(`old.example.com`)\n"
                "      service: s\n  services:\n    s:\n      loadBalancer:\n        servers:\n"
                "          - url: http://old:1\n");
  dir.WriteFile("two/b.yaml",
                "http:\n  routers:\n    r:\n      rule: Host(`new.example.com`)\n"
                "      service: s\n      entryPoints: [web]\n");
  dir.WriteFile("two/c.yml",
                "http:\n  services:\n    s:\n      loadBalancer:\n        servers:\n"
                "          - url: http://new:2\n");
  auto routes = parseTraefikDirs({dir.Join("one"), dir.Join("two")}, "");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(
      routes[0],
      (traefikRoute{
          .Host = "new.example.com", .Scheme = "http", .UpstreamHost = "new", .UpstreamPort = 2}));
  // The store lies in "one" while the router comes from "two": a store in any of the directories
  // counts. The host has a dot, and "web" without TLS would otherwise mean http.
  dir.WriteFile("one/acme.json", "{}");
  routes = parseTraefikDirs({dir.Join("one"), dir.Join("two")}, "");
  EXPECT_EQ(routes[0].Scheme, "https");
}

TEST(ParseTraefikDirsTest, BrokenFilesGiveNothingAndSpoilNothing) {
  TempDir dir;
  // The list a has nine items, and each of the 25 lists b to z names the one before it five times.
  // Written out, z would hold 9 times 5 to the 25th items, though the text itself is short.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char n = 'b'; n <= 'z'; ++n) {
    bomb += std::string(1, n) + ": &" + n + " [*" + char(n - 1) + ", *" + char(n - 1) + ", *" +
            char(n - 1) + ", *" + char(n - 1) + ", *" + char(n - 1) + "]\n";
  }
  bomb +=
      "http:\n  routers:\n    r:\n      rule: Host(`bomb.example.com`)\n"
      "      entryPoints: *z\n";
  // The broken files share a directory with a good one, so a failure that escaped its own file
  // would lose good.example.com. The deep one has 200,000 characters, below the size limit, and so
  // reaches the YAML parser; the huge one is a single byte over the limit and does not.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"a-unclosed.yml", "http:\n  routers:\n    r: {rule: \"Host(`x.example.com`)\"\n"},
      {"b-tabs.yml", "http:\n\trouters: [\n"},
      {"c-deep.yml", std::string(100000, '[') + std::string(100000, ']')},
      {"d-wrong-types.yml", "http:\n  routers: [1, 2]\n  services: hello\n"},
      {"e-bomb.yml", bomb},
      {"f-huge.yml", std::string(kMaxProxyConfigBytes + 1, '#')},
      {"g-good.yml", "http:\n  routers:\n    good:\n      rule: Host(`good.example.com`)\n"},
  };
  for (const auto& c : cases) dir.WriteFile("dyn/" + c.name, c.text);
  auto routes = ByHost(parseTraefikDirs({dir.Join("dyn")}, ""));
  EXPECT_TRUE(routes.contains("good.example.com"));
  EXPECT_FALSE(routes.contains("x.example.com"));
  // The alias bomb's router is read without expanding its aliases: only the entry points'
  // first level counts.
  EXPECT_LE(routes.size(), 2u);
}

// The container named edge is recognised by its image, and caddy is a candidate through public
// port 443. The app listens on 80 inside but is published on 8080, and the host's side is what
// counts.
TEST(ProxyContainerTest, CandidatesAndWhereTheyKeepTheirConfiguration) {
  dockerclient::ContainerSummary traefik{.Names = {"/edge"}, .Image = "traefik:v3.1"};
  dockerclient::ContainerSummary caddy{
      .Names = {"/caddy"}, .Image = "caddy:2", .Ports = {{.PrivatePort = 443, .PublicPort = 443}}};
  dockerclient::ContainerSummary app{
      .Names = {"/app"}, .Image = "app:1", .Ports = {{.PrivatePort = 80, .PublicPort = 8080}}};
  EXPECT_TRUE(isTraefikContainer(traefik));
  EXPECT_TRUE(isProxyCandidate(caddy));
  EXPECT_FALSE(isTraefikContainer(caddy));
  EXPECT_FALSE(isProxyCandidate(app));

  TempDir dir;
  std::string static_cfg = dir.WriteFile(
      "srv/traefik/traefik.yml",
      "providers:\n  file:\n    directory: /etc/traefik/dynamic\n    filename: /conf/extra.yml\n");
  dockerclient::ContainerInspect inspect;
  inspect.HasConfig = true;
  inspect.Entrypoint = {"/entrypoint.sh"};
  inspect.Cmd = {"traefik", "--providers.file.directory=/rules",
                 "--providers.file.filename=/conf/routes.yml",
                 "--configFile=/etc/traefik/traefik.yml"};
  inspect.Mounts = {
      {.Type = "bind", .Source = dir.Join("srv/traefik"), .Destination = "/etc/traefik"},
      {.Type = "bind", .Source = "/srv/rules", .Destination = "/rules"},
      {.Type = "volume", .Source = "/var/lib/docker/volumes/conf/_data", .Destination = "/conf"}};
  // In order: "/rules" through its mount, then "/conf", the directory of routes.yml. The static
  // file is found through the "/etc/traefik" mount and adds its own directory and "/conf" once
  // more. Last comes the bind mount whose source contains "traefik", with its "dynamic"
  // subdirectory. Repeats are kept.
  EXPECT_EQ(introspectProxyContainer(inspect, ""),
            (std::vector<std::string>{"/srv/rules", "/var/lib/docker/volumes/conf/_data",
                                      dir.Join("srv/traefik/dynamic"),
                                      "/var/lib/docker/volumes/conf/_data", dir.Join("srv/traefik"),
                                      dir.Join("srv/traefik/dynamic")}));
  (void)static_cfg;
}

}  // namespace
}  // namespace keldra::metrics::docker
