/*
 * Checks how containers become applications, using hand-built containers instead of a real
 * inventory. C fills in a container and takes its project and service from resolveProject, so the
 * grouping tests exercise label reading too. Build wraps containers into a one-stack snapshot and
 * runs BuildApplications, and Projects reduces the outcome to names. Grouping and public URLs are
 * tested as tables of input and expected result, while sums, icons and name helpers have direct
 * assertions.
 */
#include "metrics/docker/applications.h"

#include <gtest/gtest.h>

namespace keldra::metrics::docker {
namespace {

using Labels = std::map<std::string, std::string>;

DockerContainer C(std::string name, Labels labels = {}, std::string image = "app:1") {
  DockerContainer c;
  c.ID = name;
  c.Name = name;
  c.Image = std::move(image);
  c.State = "running";
  // Must read the labels before they are moved into the container below. Without labels the
  // container's name becomes its project.
  auto p = resolveProject(&labels, name);
  c.Project = p.project;
  c.Service = p.service;
  c.ComposeConfigFiles = labels.contains("com.docker.compose.project.config_files")
                             ? labels.at("com.docker.compose.project.config_files")
                             : "";
  c.Labels = std::move(labels);
  // The list is present but empty, as opposed to absent.
  c.Ports = std::vector<DockerPort>{};
  return c;
}

// With files set, the project counts towards the rule that keeps two compose projects with their
// own files apart; C copies the label into the container.
Labels Compose(const std::string& project, const std::string& service, bool files = false) {
  Labels l{{"com.docker.compose.project", project}, {"com.docker.compose.service", service}};
  if (files) l["com.docker.compose.project.config_files"] = "/srv/" + project + "/compose.yml";
  return l;
}

// The stack name has no influence on grouping. The snapshot may be local because the applications
// hold copies of its containers.
std::vector<DockerApplication> Build(std::vector<DockerContainer> containers,
                                     bool prefix_grouping = true) {
  DockerMetric m{.Stacks = std::vector<DockerStack>{{.Name = "s", .Containers = containers}},
                 .DockerAvailable = true};
  return BuildApplications(&m, prefix_grouping);
}

// Keeps the order, so comparing names also checks the sorting.
std::vector<std::string> Projects(const std::vector<DockerApplication>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.Project);
  return out;
}

class ApplicationsTest : public ::testing::Test {};

TEST_F(ApplicationsTest, GroupingRules) {
  struct Case {
    const char* what;
    std::vector<DockerContainer> containers;
    std::vector<std::string> want;
    bool prefix_grouping = true;
  };
  // In the photos case only one compose project has files, so its container and photos-backup
  // merge under the shared token. In the shop case two have files, which leaves the whole group
  // unmerged, shop-cron included.
  Case cases[] = {
      {"nothing", {}, {}},
      {"one-off runs belong nowhere",
       {C("web", Compose("shop", "web")), C("run-1",
                                            [] {
                                              auto l = Compose("tools", "migrate");
                                              // The capital letter checks that the comparison
                                              // ignores case. If the run were not skipped, "tools"
                                              // would show up as a second application.
                                              l["com.docker.compose.oneoff"] = "True";
                                              return l;
                                            }())},
       {"shop"}},
      {"lone containers sharing a first token merge",
       {C("notes-web"), C("notes-redis"), C("notes_worker")},
       {"notes"}},
      {"grouping switched off",
       {C("notes-web"), C("notes-redis")},
       {"notes-redis", "notes-web"},
       false},
      {"grouping switched off keeps two-token names apart too",
       {C("a-b-c-1"), C("a-b-c-2"), C("a-b-d")},
       {"a-b-c-1", "a-b-c-2", "a-b-d"},
       false},
      {"a compose project with its files and a lone container merge",
       {C("photos-app-1", Compose("photos", "app", true)), C("photos-backup")},
       {"photos"}},
      {"two compose projects with their own files are never merged",
       {C("shop-api-1", Compose("shop-api", "api", true)),
        C("shop-web-1", Compose("shop-web", "web", true)), C("shop-cron")},
       {"shop-api", "shop-cron", "shop-web"}},
      {"two passes: first by the longest shared prefix, then by two tokens",
       {C("a-b-c-1"), C("a-b-c-2"), C("a-b-d")},
       {"a-b"}},
      {"unrelated names stay apart", {C("web"), C("db")}, {"db", "web"}},
      {"swarm stack",
       {C("shop_api.1",
          {{"com.docker.stack.namespace", "shop"}, {"com.docker.swarm.service.name", "shop_api"}})},
       {"shop"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Projects(Build(c.containers, c.prefix_grouping)), c.want) << c.what;
  }
}

TEST_F(ApplicationsTest, SumsPortsVolumesAndSingletons) {
  auto web = C("web-1", Compose("shop", "web"));
  web.Stats = {.CPUPercent = 10, .MemoryUsage = 100, .MemoryLimit = 400, .NetworkRx = 5};
  // Port 9000 has neither a public port nor a URL, so it must not appear in the application.
  web.Ports = std::vector<DockerPort>{
      {.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp", .IP = "0.0.0.0"},
      {.PrivatePort = 9000, .Type = "tcp"}};
  // Only the volume survives: the tmpfs mount is excluded by type, the bind mount for lack of a
  // source.
  web.Mounts = {{.Type = "tmpfs", .Source = "", .Destination = "/tmp"},
                {.Type = "volume", .Name = "data", .Source = "/v/data", .Destination = "/data"},
                {.Type = "bind", .Source = "", .Destination = "/x"}};
  web.SizeRw = 10;
  auto worker = C("worker-1", Compose("shop", "worker"));
  worker.State = "exited";
  // No memory limit here, so the total is 200 used of web's 400, the 50 percent expected below.
  worker.Stats = {.CPUPercent = 5, .MemoryUsage = 100, .NetworkRx = 7};
  // Differs from web's entry in private port and IP, which the duplicate check ignores.
  worker.Ports =
      std::vector<DockerPort>{{.PrivatePort = 81, .PublicPort = 8080, .Type = "tcp", .IP = "::"}};
  worker.Mounts = {{.Type = "volume", .Name = "data", .Source = "/v/data", .Destination = "/data"}};
  worker.SizeRw = 5;
  worker.UpdateAvailable = true;
  // Equal versions together with an available update make this a patch and not an ordinary update.
  worker.RemoteVersion = worker.ImageVersion = "1.2";
  auto lone = C("zz-lone");

  // The worker goes in first, so its port is the duplicate that is kept, although web-1 comes
  // first once containers are sorted.
  auto apps = Build({worker, web, lone});
  ASSERT_EQ(apps.size(), 2u);
  const auto& shop = apps[0];
  EXPECT_EQ(shop.Project, "shop");
  EXPECT_EQ(shop.DisplayName, "Shop");
  EXPECT_FALSE(shop.IsSingleton);
  EXPECT_EQ(shop.TotalContainers, 2);
  EXPECT_EQ(shop.RunningContainers, 1);
  EXPECT_EQ(shop.ServiceCount, 2);
  EXPECT_EQ(shop.Containers[0].Name, "web-1") << "containers sorted by name";
  EXPECT_DOUBLE_EQ(shop.Stats.CPUPercent, 15);
  EXPECT_EQ(shop.Stats.MemoryUsage, 200u);
  EXPECT_DOUBLE_EQ(shop.Stats.MemoryPercent, 50);
  EXPECT_EQ(shop.Stats.NetworkRx, 12u);
  ASSERT_EQ(shop.Ports.size(), 1u) << "same public port, protocol and URL is one entry";
  EXPECT_EQ(shop.Ports[0].PrivatePort, 81) << "the first one walked is kept";
  ASSERT_EQ(shop.Volumes.size(), 1u);
  EXPECT_EQ(shop.TotalSizeRw, 15);
  EXPECT_EQ(shop.PatchesAvailable, 1);
  EXPECT_EQ(shop.UpdatesAvailable, 0);

  const auto& single = apps[1];
  EXPECT_TRUE(single.IsSingleton);
  EXPECT_EQ(single.ServiceCount, 1);
  auto j = nlohmann::ordered_json(single);
  EXPECT_TRUE(j["ports"].is_null());
  EXPECT_FALSE(j.contains("volumes"));
  // BuildApplications leaves the host at 0, and a zero host is not encoded.
  EXPECT_FALSE(j.contains("host_id"));

  // Each would be a singleton alone; the merge has to clear the flag. Neither has a service name,
  // so each counts as a service.
  auto merged = Build({C("notes-web"), C("notes-db")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged[0].IsSingleton);
  EXPECT_EQ(merged[0].ServiceCount, 2);
  EXPECT_EQ(merged[0].TotalContainers, 2);
}

TEST_F(ApplicationsTest, PublicURLsFromLabels) {
  // Besides the order of preference, the cases cover trimming, "TRUE" and "WebSecure" in mixed
  // case, and a blank between the matcher and its backquote. Port 8080 is appended while 443 is
  // not, and LETSENCRYPT_HOST turns the scheme to https.
  struct Case {
    Labels labels;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"keldra.url", " https://shop.example "}, {"homepage.href", "https://other"}},
       "https://shop.example"},
      {{{"homepage.instance.internal.href", "http://10.0.0.2:8080"}}, "http://10.0.0.2:8080"},
      {{{"traefik.enable", "TRUE"},
        {"traefik.http.routers.web.rule", "Host( `shop.example.com`) || Host(`b.example`)"},
        {"traefik.http.routers.web.entrypoints", "WebSecure"}},
       "https://shop.example.com"},
      {{{"traefik.enable", "true"}, {"traefik.http.routers.web.rule", "Host(`shop.lan`)"}},
       "http://shop.lan"},
      {{{"traefik.enable", "false"}, {"traefik.http.routers.web.rule", "Host(`shop.lan`)"}}, ""},
      {{{"VIRTUAL_HOST", "a.example, b.example"}, {"VIRTUAL_PORT", "8080"}},
       "http://a.example:8080"},
      {{{"VIRTUAL_HOST", "a.example"}, {"VIRTUAL_PORT", "443"}}, "http://a.example"},
      {{{"VIRTUAL_HOST", "a.example"}, {"LETSENCRYPT_HOST", "a.example"}}, "https://a.example"},
      {{{"caddy", "shop.example www.shop.example"}}, "https://shop.example"},
      {{{"caddy", "http://shop.lan"}}, "http://shop.lan"},
      {{{"virtual.host", "x.example"}}, "https://x.example"},
      // Addresses of other schemes never become links.
      {{{"keldra.url", "javascript:alert(1)"}}, ""},
      {{{"keldra.url", "javascript:alert(1)"}, {"homepage.href", "https://ok.example"}},
       "https://ok.example"},
      {{{"caddy", "ftp://files.example"}}, ""},
  };
  for (const auto& c : cases) {
    // The labels are printed as JSON to identify the failing case.
    EXPECT_EQ(publicURL(&c.labels), c.want) << nlohmann::json(c.labels).dump();
  }
  EXPECT_EQ(publicURL(nullptr), "");
}

TEST_F(ApplicationsTest, IconsAndNames) {
  // Both images count as infrastructure and have no ports or URL, so they tie at 0 and the first
  // in the list supplies the icon.
  auto db = C("app-db-1", Compose("app", "db"), "postgres:16");
  auto cache = C("app-cache-1", Compose("app", "cache"), "redis:7");
  EXPECT_EQ(resolveAppIcon({cache, db}), "redis") << "all infrastructure: the first by name";
  auto web = C("app-web-1", Compose("app", "web"), "ghcr.io/team/Some_App:1.2");
  // The web container scores 100 and wins from last place; its image name is then slugified.
  EXPECT_EQ(resolveAppIcon({cache, db, web}), "some-app");
  auto labelled = cache;
  // The label is trimmed and beats the image of the higher-scoring web container.
  labelled.Labels["keldra.icon"] = " jellyfin ";
  EXPECT_EQ(resolveAppIcon({web, labelled}), "jellyfin");
  auto url_icon = cache;
  url_icon.Labels["icon"] = "https://x/icon.png";
  EXPECT_EQ(resolveAppIcon({web, url_icon}), "https://x/icon.png");
  // An empty list has to return before any container is indexed.
  EXPECT_EQ(resolveAppIcon({}), "");

  EXPECT_EQ(humanizeProject("my_cool-app"), "My Cool App");
  EXPECT_EQ(humanizeProject(""), "");
  // Covers blanks, a registry port and a digest in one reference.
  EXPECT_EQ(lastImageSegment(" registry:5000/team/app@sha256:abc "), "app");
  EXPECT_EQ(slugify("--Hello World__2--"), "hello-world-2");
  // The comma decides even though a blank comes earlier.
  EXPECT_EQ(firstToken(" a b,c "), "a b");
}

}  // namespace
}  // namespace keldra::metrics::docker
