/*
 * Runs the collector against a fake Docker engine and checks which URL ends up on which container
 * and what the discovery report says. The fixture sets up one container for each way a route can
 * be found or refused, with Traefik and nginx files taken from a fixture directory and from the
 * fake nginx container. Tests build their collector through NewCollector, collect or ask for a
 * report, and compare the result by container name or JSON key. One test calls the attachment
 * simulation directly.
 */
#include "metrics/docker/proxy_discovery.h"

#include <gtest/gtest.h>

#include "metrics/docker/collector.h"
#include "testing/fake_docker.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::FakeContainer;
using keldra::testing::FakeContainerID;
using keldra::testing::FakeDockerEngine;

// An empty project leaves out the compose labels, which makes a standalone container. The service
// name still goes into the image.
FakeContainer App(int n, std::string name, std::string project, std::string service) {
  FakeContainer c;
  c.id = FakeContainerID(n);
  c.names = {"/" + name};
  c.image = "ghcr.io/acme/" + service + ":1";
  if (!project.empty()) {
    c.labels = {{"com.docker.compose.project", project}, {"com.docker.compose.service", service}};
  }
  return c;
}

// Flattens the snapshot to container name and URLs, joined by a space. A container without a URL
// maps to an empty string, and a URL attached to two ports would show up twice, so an exact
// comparison also catches duplicates. Stacks has to be set.
std::map<std::string, std::string> URLsByContainer(const DockerMetric& m) {
  std::map<std::string, std::string> out;
  for (const auto& s : *m.Stacks) {
    for (const auto& c : s.Containers) {
      std::string urls;
      for (const auto& p : c.Ports.value_or(std::vector<DockerPort>{})) {
        if (p.PublicURL.empty()) continue;
        urls += (urls.empty() ? "" : " ") + p.PublicURL;
      }
      out[c.Name] = urls;
    }
  }
  return out;
}

class ProxyDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bind mount links the container's /etc/traefik to the fixture directory, so the files can
    // be read on the host once inspection has translated the path.
    FakeContainer traefik;
    traefik.id = FakeContainerID(1);
    traefik.names = {"/edge-traefik"};
    traefik.image = "traefik:v3.1";
    traefik.ports = {{443, 443, "tcp", "0.0.0.0"}};
    traefik.cmd = {"traefik", "--providers.docker=true"};
    traefik.mounts = {
        {"bind", "", std::string(KELDRA_PROXYCONF_DIR) + "/traefik", "/etc/traefik", false}};
    engine_.AddContainer(traefik);

    // Port 8080 is private and unpublished (public port 0), so this container can be matched by
    // name but not through a published port.
    FakeContainer web = App(2, "shop-web-1", "shop", "web");
    web.ports = {{8080, 0, "tcp", ""}};
    engine_.AddContainer(web);
    // The wiki, gitea and notes containers list no ports, so attaching a route has to add a port
    // entry to hold the URL.
    engine_.AddContainer(App(3, "wiki-wiki-1", "wiki", "wiki"));
    engine_.AddContainer(App(4, "gitea", "", "gitea"));
    engine_.AddContainer(App(5, "notes-app-1", "notes", "app"));
    // Two projects with a service of the same name: a route to it is ambiguous.
    engine_.AddContainer(App(6, "a-blog-1", "a", "blog"));
    // With "a" as the other project, the upstream "blog" matches two projects, and neither
    // container may receive the URL.
    engine_.AddContainer(App(7, "b-blog-1", "b", "blog"));

    // No mount is declared here, so these files have to be copied out of the container. The
    // upstream "notes" equals the project of notes-app-1, while wiki.conf repeats a host that the
    // host directory also serves.
    FakeContainer nginx;
    nginx.id = FakeContainerID(8);
    nginx.names = {"/frontdoor"};
    nginx.image = "nginx:1.27";
    nginx.files = {{"/etc/nginx/conf.d/notes.conf",
                    "server { listen 443 ssl; server_name notes.example.com;\n"
                    "  location / { proxy_pass http://notes:5000; } }\n"},
                   {"/etc/nginx/conf.d/wiki.conf",
                    "server { listen 443 ssl; server_name wiki.example.com;\n"
                    "  location / { proxy_pass http://wiki:3000; } }\n"}};
    engine_.AddContainer(nginx);
  }

  // The configured Traefik list is left empty, so Traefik directories must come from inspection or
  // the defaults, whereas two nginx directories are configured.
  std::unique_ptr<DockerMetricsCollector> NewCollector(std::string host,
                                                       GatewayRoutesLookup gateway = nullptr) {
    // The settings are captured by value below because the collector calls the function after this
    // one has returned.
    Settings settings{.daemon = {.Host = std::move(host)}};
    return NewDockerCollector(quiet_, {},
                              {std::string(KELDRA_PROXYCONF_DIR) + "/nginx/conf.d",
                               std::string(KELDRA_PROXYCONF_DIR) + "/npm/proxy_host"},
                              {.processors = 2,
                               .settings = [settings] { return settings; },
                               .gateway_routes = std::move(gateway)});
  }

  FakeDockerEngine engine_;
  // Keeps log lines below the fatal level out of the test output.
  log::Logger quiet_ = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  Context ctx_ = Context::Background();
};

// One collection covers the Traefik files, the nginx host files and the files inside the nginx
// container; the gateway needs a second collector because its lookup is handed over at
// construction.
TEST_F(ProxyDiscoveryTest, EveryRouteSourceAttachesToItsContainer) {
  auto collector = NewCollector(engine_.Host());
  auto m = collector->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m && m->Stacks);
  auto urls = URLsByContainer(*m);
  EXPECT_EQ(urls["shop-web-1"], "https://shop.example.com") << "from the Traefik container's files";
  EXPECT_EQ(urls["wiki-wiki-1"], "https://wiki.example.com")
      << "from a host directory, and only once although the container serves it too";
  EXPECT_EQ(urls["gitea"], "https://git.example.com") << "from the proxy manager's host file";
  EXPECT_EQ(urls["notes-app-1"], "https://notes.example.com") << "from inside the nginx container";
  // Both blog containers stay without a URL, since the matched projects are "a" and "b" and a
  // route needs exactly one.
  EXPECT_EQ(urls["a-blog-1"], "");
  EXPECT_EQ(urls["b-blog-1"], "");

  // Discovery is cached: a second collection inspects and copies nothing again.
  engine_.ResetCounts();
  // Follows at once, well within the 30 s for which container routes are reused.
  ASSERT_TRUE(collector->CollectDockerMetrics(ctx_));
  // Container 8 is the nginx one; zero archive requests mean that its files were not copied again.
  EXPECT_EQ(engine_.Requests("/containers/" + FakeContainerID(8) + "/archive"), 0);

  // A gateway route source is asked too, after the files.
  auto fresh = NewCollector(engine_.Host(), [] {
    // The outer function is the lookup and the inner one the source it returns. The upstream is
    // the full container name, which matches in project "a" alone and so avoids the ambiguity of
    // "blog"; port 0 accepts any port entry.
    return [](const Context&) {
      return std::vector<traefikRoute>{{.Host = "gw.example.com",
                                        .Scheme = "https",
                                        .UpstreamHost = "a-blog-1",
                                        .UpstreamPort = 0}};
    };
  });
  m = fresh->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m);
  EXPECT_EQ(URLsByContainer(*m)["a-blog-1"], "https://gw.example.com");
}

TEST_F(ProxyDiscoveryTest, ReportNamesDirectoriesCandidatesAndReasons) {
  auto collector = NewCollector(engine_.Host());
  // The ordered JSON type keeps insertion order, so the key comparison below also fixes the order
  // of the report's fields.
  auto report = nlohmann::ordered_json(collector->DiscoveryReport(ctx_));
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"discovered_dirs", "default_dirs", "proxy_candidates",
                                            "dirs", "routes", "nginx_env_dirs",
                                            "nginx_default_dirs", "nginx_dirs", "nginx_routes"}));
  // The nginx container is absent: it is examined for nginx directories without being a proxy
  // candidate.
  EXPECT_EQ(report["proxy_candidates"],
            nlohmann::ordered_json::array({"edge-traefik (traefik:v3.1)"}));
  // Index 1 is the subdirectory entry that inspection adds next to the other discovered path.
  EXPECT_EQ(report["discovered_dirs"][1], std::string(KELDRA_PROXYCONF_DIR) + "/traefik/dynamic");
  EXPECT_EQ(
      report["dirs"][1],
      nlohmann::ordered_json({{"path", std::string(KELDRA_PROXYCONF_DIR) + "/traefik/dynamic"},
                              {"readable", true},
                              {"yaml_files", 2}}));
  // Defaults are appended last, so the final entry is a default directory, expected to be
  // unreadable on the machine running the test.
  EXPECT_EQ(report["dirs"].back()["readable"], false) << report["dirs"].dump();

  // Keyed by host, so if a host occurred twice the later route would replace the earlier one.
  std::map<std::string, nlohmann::ordered_json> routes;
  for (const auto& r : report["routes"]) routes[r["host"]] = r;
  EXPECT_EQ(routes["orphan.example.com"]["reason"], "no upstream resolved from config");
  EXPECT_EQ(routes["admin.example.com"]["reason"], "no container matches the upstream host");
  EXPECT_EQ(routes["blog.example.com"]["reason"], "ambiguous: upstream matches several projects");
  EXPECT_EQ(routes["blog.example.com"]["matched_projects"],
            nlohmann::ordered_json::array({"a", "b"}));
  EXPECT_EQ(routes["shop.example.com"]["attached"], true);
  EXPECT_EQ(routes["shop.example.com"]["matched_projects"],
            nlohmann::ordered_json::array({"shop"}));

  // Both the host directory and the container hold the wiki: listed twice.
  int wiki = 0;
  // The comparison yields 0 or 1, so the sum counts the matching routes.
  for (const auto& r : report["nginx_routes"]) wiki += r["host"] == "wiki.example.com";
  EXPECT_EQ(wiki, 2);
  // Configured directories lead the list, which puts the first one at index 0. The yaml_files key
  // counts nginx configuration files here.
  EXPECT_EQ(report["nginx_dirs"][0],
            nlohmann::ordered_json({{"path", std::string(KELDRA_PROXYCONF_DIR) + "/nginx/conf.d"},
                                    {"readable", true},
                                    {"yaml_files", 2}}));
}

TEST_F(ProxyDiscoveryTest, AmbiguousRoutesListEveryProject) {
  ProxyDiscovery d(quiet_, {});
  // The middle container has no project, which counts as a project of its own with an empty name.
  std::vector<DockerContainer> containers(3);
  containers[0].Name = "a-blog-1";
  containers[0].Project = "a";
  containers[0].Service = "blog";
  containers[1].Name = "blog";
  containers[1].Service = "blog";
  containers[2].Name = "b-blog-1";
  containers[2].Project = "b";
  containers[2].Service = "blog";
  auto st =
      simulateRouteAttachment({{.Host = "blog.example.com", .UpstreamHost = "blog"}}, containers);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].MatchedContainers, (std::vector<std::string>{"a-blog-1", "blog", "b-blog-1"}));
  // Projects come back sorted, with the empty name first, while the containers above keep their
  // input order.
  EXPECT_EQ(st[0].MatchedProjects, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_FALSE(st[0].Attached);
  EXPECT_EQ(st[0].Reason, "ambiguous: upstream matches several projects");
}

// With the engine stopped there is no listing, so Report returns before it examines any directory,
// and the lists it would have filled appear as null.
TEST_F(ProxyDiscoveryTest, WithoutDockerOnlyTheConfiguredAndDefaultDirectories) {
  engine_.Stop();
  auto collector = NewCollector(engine_.Host());
  auto report = nlohmann::ordered_json(collector->DiscoveryReport(ctx_));
  // Comparing the dumped text checks key order and null values along with the contents.
  EXPECT_EQ(report.dump(),
            nlohmann::ordered_json({{"default_dirs",
                                     {"/etc/dokploy/traefik/dynamic", "/etc/traefik/dynamic",
                                      "/etc/traefik/conf.d", "/data/traefik/dynamic"}},
                                    {"dirs", nullptr},
                                    {"routes", nullptr},
                                    {"nginx_env_dirs",
                                     {std::string(KELDRA_PROXYCONF_DIR) + "/nginx/conf.d",
                                      std::string(KELDRA_PROXYCONF_DIR) + "/npm/proxy_host"}},
                                    {"nginx_default_dirs",
                                     {"/data/nginx/proxy_host", "/opt/npm/data/nginx/proxy_host",
                                      "/etc/nginx/conf.d", "/etc/nginx/sites-enabled"}},
                                    {"nginx_dirs", nullptr},
                                    {"nginx_routes", nullptr}})
                .dump());
}

}  // namespace
}  // namespace keldra::metrics::docker
