/*
 * Exercises how a route found in proxy configuration ends up as an address on a container:
 * building its URL, ranking several URLs, matching the upstream to a container, and attaching the
 * result to a port. Two path helpers used to find configuration files are covered as well. The
 * inputs are literal values, mostly tables of cases, and two small builders supply containers and
 * a snapshot. Matching and attaching are tested alone first and then together through
 * enrichWithProxyRoutes.
 */
#include "metrics/docker/proxy_routes.h"

#include <gtest/gtest.h>

namespace keldra::metrics::docker {
namespace {

// Ports is assigned even when the list is empty, so the tests can dereference it without a check;
// EnrichTest relies on this for its port-less containers.
DockerContainer ServiceContainer(std::string name, std::string project, std::string service,
                                 std::vector<DockerPort> ports = {}) {
  DockerContainer c;
  c.Name = std::move(name);
  c.Project = std::move(project);
  c.Service = std::move(service);
  c.Ports = std::move(ports);
  return c;
}

// All containers go into a single stack, whatever their project. Grouping in the tests therefore
// comes from each container's own Project field and not from the stack that holds it.
DockerMetric Snapshot(std::vector<DockerContainer> containers) {
  return DockerMetric{.Stacks = std::vector<DockerStack>{{.Name = "all", .Containers = containers}},
                      .DockerAvailable = true};
}

// A port is dropped only when it is the default of the route's own scheme: 443 vanishes behind
// https but stays behind http. A missing scheme is treated as http, and a negative port counts as
// no port.
TEST(RouteURLTest, LeavesOutTheSchemesDefaultPort) {
  struct Case {
    traefikRoute route;
    std::string want;
  } cases[] = {
      {{.Host = "a.example.com", .Scheme = "https", .PublicPort = 443}, "https://a.example.com"},
      {{.Host = "a.example.com", .Scheme = "https", .PublicPort = 8443},
       "https://a.example.com:8443"},
      {{.Host = "a.example.com", .Scheme = "http", .PublicPort = 443}, "http://a.example.com:443"},
      {{.Host = "a.example.com", .PublicPort = 80}, "http://a.example.com"},
      {{.Host = "a.example.com", .Scheme = "http", .PublicPort = -1}, "http://a.example.com"},
      {{.Host = "", .Scheme = "https"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.route.URL(), c.want) << c.want;
}

TEST(PublicURLRankTest, PrefersPublicHTTPSNames) {
  struct Case {
    std::string url;
    int want;
  } cases[] = {
      {"https://app.example.com", 0},
      {"http://app.example.com:8080", 10},
      {"https://app", 20},
      {"http://app", 30},
      {"https://10.0.0.5", 40},
      {"https://[fd00::1]:8443", 40},
      {"http://localhost:3000", 50},
      {"https://nas.local", 40},
      {"http://svc.internal", 50},
      {"", 100},
      {"not a url", 100},
      {"https://host:port", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(publicURLRank(c.url), c.want) << c.url;

  // The ranks here are 50, 0, 10 and 0. The two https names tie at 0, so the URL decides and
  // a.example.com moves ahead of b.example.com although it comes later in the input.
  std::vector<traefikRoute> routes = {{.Host = "localhost", .Scheme = "http"},
                                      {.Host = "b.example.com", .Scheme = "https"},
                                      {.Host = "a.example.com", .Scheme = "http"},
                                      {.Host = "a.example.com", .Scheme = "https"}};
  std::vector<std::string> sorted;
  for (const auto& r : sortRoutesByPreference(routes)) sorted.push_back(r.URL());
  EXPECT_EQ(sorted, (std::vector<std::string>{"https://a.example.com", "https://b.example.com",
                                              "http://a.example.com", "http://localhost"}));
  EXPECT_EQ(routes[0].Host, "localhost") << "the caller's list is left as it was";
}

// A name may be the project, the service, the full container name, or project and service joined
// by "-" or "_", and letter case matters. A local or IP upstream says nothing about names, so the
// published port decides: 8080 matches, while the private port 80 and an unknown port 0 do not.
TEST(RouteMatchTest, ByNameOrByPublishedPortForLocalUpstreams) {
  DockerContainer web = ServiceContainer("shop-web-1", "shop", "web",
                                         {{.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"}});
  // With no project or service set, the match on "blog" can only come from the container name,
  // whose part before the first dot is "blog".
  DockerContainer task = ServiceContainer("blog.1.x7y", "", "");
  struct Case {
    traefikRoute route;
    const DockerContainer* c;
    bool want;
  } cases[] = {
      {{.UpstreamHost = "shop"}, &web, true},
      {{.UpstreamHost = "web"}, &web, true},
      {{.UpstreamHost = "shop-web-1"}, &web, true},
      {{.UpstreamHost = "shop-web"}, &web, true},
      {{.UpstreamHost = "shop_web"}, &web, true},
      {{.UpstreamHost = "Shop"}, &web, false},
      {{.UpstreamHost = ""}, &web, false},
      {{.UpstreamHost = "blog"}, &task, true},
      {{.UpstreamHost = "localhost", .UpstreamPort = 8080}, &web, true},
      {{.UpstreamHost = "localhost", .UpstreamPort = 80}, &web, false},
      {{.UpstreamHost = "localhost", .UpstreamPort = 0}, &web, false},
      {{.UpstreamHost = "10.1.1.1", .UpstreamPort = 8080, .UpstreamIsIP = true}, &web, true},
      // An address in a Traefik file is matched by name like any other upstream.
      {{.UpstreamHost = "10.1.1.1", .UpstreamPort = 8080}, &web, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeMatchesContainer(c.route, *c.c), c.want)
        << c.route.UpstreamHost << ":" << c.route.UpstreamPort;
  }
}

TEST(AttachTest, OneURLPerPortNoRepeatsAndAnExtraPortWhenAllAreTaken) {
  // The first port is published as 8080 and the second is private only, so the steps below can
  // reach a port by its private or by its published number.
  DockerContainer c = ServiceContainer("app", "app", "app",
                                       {{.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"},
                                        {.PrivatePort = 9000, .Type = "tcp"}});
  attachRouteURL(
      c, {.Host = "a.example.com", .Scheme = "https", .UpstreamHost = "app", .UpstreamPort = 80});
  // Port 9000 is free, but its URL is already on port 80 of this container, so the call must
  // change nothing.
  attachRouteURL(
      c, {.Host = "a.example.com", .Scheme = "https", .UpstreamHost = "app", .UpstreamPort = 9000});
  // The URL is new, but port 80 already carries one. The existing address is kept and a second
  // entry for private port 80 is appended, without a public port.
  attachRouteURL(
      c, {.Host = "b.example.com", .Scheme = "https", .UpstreamHost = "app", .UpstreamPort = 80});
  // For a local upstream 8080 is the published number, whose entry already has a URL. The appended
  // entry then takes the upstream port as it stands, which is why PrivatePort is 8080 and not 80.
  attachRouteURL(c, {.Host = "c.example.com",
                     .Scheme = "http",
                     .UpstreamHost = "localhost",
                     .UpstreamPort = 8080});
  // Fatal on purpose: the checks below index up to entry 3 and would read past the end of a
  // shorter list.
  ASSERT_EQ(c.Ports->size(), 4u);
  EXPECT_EQ((*c.Ports)[0].PublicURL, "https://a.example.com");
  EXPECT_EQ((*c.Ports)[1].PublicURL, "") << "a URL already present is not added again";
  EXPECT_EQ((*c.Ports)[2],
            (DockerPort{.PrivatePort = 80, .Type = "tcp", .PublicURL = "https://b.example.com"}));
  EXPECT_EQ((*c.Ports)[3].PublicURL, "http://c.example.com");
  EXPECT_EQ((*c.Ports)[3].PrivatePort, 8080);
}

TEST(EnrichTest, AttachesOnlyWhenTheMatchesShareOneProject) {
  // The upstream "db" fits containers of projects a and b and is therefore ambiguous, while "web"
  // fits two containers of the one project shop, and both get the URL. "nobody" fits none, and the
  // route to "lone" has no host and so no URL to attach.
  DockerMetric m = Snapshot(
      {ServiceContainer("a-db-1", "a", "db"), ServiceContainer("b-db-1", "b", "db"),
       ServiceContainer("shop-web-1", "shop", "web"), ServiceContainer("shop-web-2", "shop", "web"),
       ServiceContainer("lone", "", "lone")});
  enrichWithProxyRoutes(&m,
                        {{.Host = "db.example.com", .Scheme = "https", .UpstreamHost = "db"},
                         {.Host = "shop.example.com", .Scheme = "https", .UpstreamHost = "web"},
                         {.Host = "x.example.com", .Scheme = "https", .UpstreamHost = "nobody"},
                         {.Host = "", .UpstreamHost = "lone"}},
                        nullptr);
  std::vector<std::string> urls;
  for (const auto& c : (*m.Stacks)[0].Containers) {
    urls.push_back(c.Ports->empty() ? "" : (*c.Ports)[0].PublicURL);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"", "", "https://shop.example.com",
                                            "https://shop.example.com", ""}));
  // A null snapshot must be tolerated even when there are routes to attach.
  enrichWithProxyRoutes(nullptr, {{.Host = "h", .UpstreamHost = "x"}}, nullptr);
}

// The entry "/" is itself dropped, yet its copy under the host root survives as "/host". A
// relative path gets no copy, and neither does one already below the host root, so "/host/etc/x"
// appears once.
TEST(ExpandDirsTest, CleansDropsRepeatsAndAddsHostRootCopies) {
  EXPECT_EQ(expandTraefikDirs({" /etc/traefik//dynamic/ ", "/", ".", "", "rel/./x",
                               "/etc/traefik/dynamic", "/host/etc/x"},
                              "/host"),
            (std::vector<std::string>{"/etc/traefik/dynamic", "/host/etc/traefik/dynamic", "/host",
                                      "rel/x", "/host/etc/x"}));
  EXPECT_EQ(expandTraefikDirs({"/a"}, ""), std::vector<std::string>{"/a"});
}

TEST(ContainerPathTest, LongestMountWins) {
  // The destinations overlap on purpose, and one has a trailing slash that must not affect
  // matching. The "/" mount does not act as a catch-all, and the volume without a source cannot be
  // translated, so "/data/x" comes back unchanged. "/etc/traefik.yml" shares only text with
  // "/etc/traefik", not a whole path component, and so does not match either.
  std::vector<dockerclient::MountPoint> mounts = {
      {.Type = "bind", .Source = "/srv/traefik", .Destination = "/etc/traefik"},
      {.Type = "bind", .Source = "/srv/dyn", .Destination = "/etc/traefik/dynamic/"},
      {.Type = "bind", .Source = "/srv/root", .Destination = "/"},
      {.Type = "volume", .Source = "", .Destination = "/data"}};
  struct Case {
    std::string in, want;
    bool matched;
  } cases[] = {
      {"/etc/traefik/dynamic/a.yml", "/srv/dyn/a.yml", true},
      {"/etc/traefik", "/srv/traefik", true},
      {"/etc/traefik.yml", "/etc/traefik.yml", false},
      {"/data/x", "/data/x", false},
  };
  for (const auto& c : cases) {
    auto [host, matched] = containerPathToHost(c.in, mounts);
    EXPECT_EQ(host, c.want) << c.in;
    EXPECT_EQ(matched, c.matched) << c.in;
  }
}

}  // namespace
}  // namespace keldra::metrics::docker
