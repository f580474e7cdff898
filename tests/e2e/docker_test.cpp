// Containers end to end: keldra pointed at a stand-in Docker Engine collects the containers in
// every cycle, shows them in the current metrics with their applications, stores inventories
// and serves them back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "client.h"
#include "lib/db/database.h"
#include "testing/docker_engine.h"
#include "testing/fake_docker.h"
#include "testing/fake_registry.h"
#include "testing/loopback_server.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;

// Builds a container as the fake engine will report it: service "app" gives the name "/web-app-1",
// with the leading slash the Engine API puts before names, and labels that place it in the compose
// project "web". Tests that need another project overwrite names and labels afterwards, so a new
// field that depends on the project has to be overwritten there too.
testing::FakeContainer WebContainer(std::string id, std::string service) {
  testing::FakeContainer c;
  c.id = std::move(id);
  c.names = {"/web-" + service + "-1"};
  c.labels = {{"com.docker.compose.project", "web"}, {"com.docker.compose.service", service}};
  // CPU counters are running totals, so a share comes only from the difference between two
  // samples; these starting values matter only as the base that a later Update adds to.
  c.cpu_total = 1'000'000'000;
  c.system_cpu = 100'000'000'000;
  c.online_cpus = 4;
  // 64 MiB used of a 1 GiB limit, one sixteenth. Both shifts are done in int, where 1 << 30 still
  // fits and 2 << 30 would overflow.
  c.memory_usage = 64 << 20;
  c.memory_limit = 1 << 30;
  return c;
}

// GoogleTest builds a new fixture for each TEST_F, so no test sees another's fixture object. The
// server does not run until the test body calls Start, which leaves room to set up the fake
// engine, registry or files whose addresses go into its environment.
class DockerTest : public e2e::ServerFixture {};

// Follows one inventory from the engine to the current metrics, then to the application endpoints,
// and last to the rows in the database file.
TEST_F(DockerTest, ContainersJoinEveryCycleAndTheirEndpoints) {
  testing::FakeDockerEngine engine;
  engine.AddContainer(WebContainer(std::string(64, 'a'), "app"));
  engine.AddContainer(WebContainer(std::string(64, 'b'), "db"));

  // The engine has to exist by now because its address is handed over in the environment.
  // One-second intervals for collecting and storing let the polling below finish within seconds.
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  // The counters may move only after a first cycle has sampled them. If they moved earlier, the
  // first sample could already hold the new totals and every later difference would be zero,
  // leaving no CPU share to find.
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();

  // The processors work between two statistics samples: a quarter of the machine's time.
  engine.Update(std::string(64, 'a'), [](testing::FakeContainer& c) {
    // The container gains 1e9 while the system gains 4e9, which is 1/4 of the time between the
    // samples. Only container "a" is moved; "b" keeps its counters.
    c.cpu_total += 1'000'000'000;
    c.system_cpu += 4'000'000'000;
  });

  json docker;
  double cpu = 0;
  // At most 100 rounds of 100 ms, so about 10 seconds plus the requests. The loop ends on the
  // first positive share, because the counters are moved just once and a later cycle may find no
  // difference again.
  for (int i = 0; i < 100 && cpu <= 0; ++i) {
    std::this_thread::sleep_for(100ms);
    json current = Body(admin.Get("/api/v1/metrics/current"));
    docker = current["docker"];
    // The type check comes first, since indexing an array or a number by key throws. A missing
    // "stacks" is no problem here: the non-const operator[] adds it as null, which is not an
    // array.
    if (!docker.is_object() || !docker["stacks"].is_array()) continue;
    for (const json& stack : docker["stacks"]) {
      for (const json& c : stack["containers"]) {
        // c is const, and operator[] on a const object must not be given a missing key, so
        // contains() has to come before it.
        if (c.contains("stats") && c["stats"].is_object()) {
          cpu = std::max(cpu, c["stats"].value("cpu_percent", 0.0));
        }
      }
    }
    // Looks at the applications in the same answer that carried the CPU share. If no share ever
    // shows up, this block is skipped and the check on cpu after the loop fails instead.
    if (cpu > 0) {
      EXPECT_TRUE(current["applications"].is_array());
      // The quotes are part of the search, so only a whole JSON string "web" matches and a name
      // such as "web-app-1" does not.
      EXPECT_NE(current["applications"].dump().find("\"web\""), std::string::npos)
          << current["applications"].dump();
    }
  }
  ASSERT_TRUE(docker.is_object()) << server_->ErrSoFar();
  EXPECT_EQ(docker["docker_available"], true) << docker.dump();
  EXPECT_EQ(docker["running_containers"], 2) << docker.dump();
  EXPECT_GT(cpu, 0) << "a later cycle computes the CPU share from two samples\n" << docker.dump();

  auto stored = admin.Get("/api/v1/docker?host_id=1&hours=1");
  EXPECT_EQ(stored.status, 200) << stored.body;
  auto apps = admin.Get("/api/v1/applications");
  EXPECT_EQ(apps.status, 200) << apps.body;
  EXPECT_NE(apps.body.find("\"web\""), std::string::npos) << apps.body;
  EXPECT_EQ(admin.Get("/api/v1/applications/web").status, 200);

  // The server is stopped before its database is opened, so the count below is taken with the
  // writer gone. Status 0 also checks that it shut down in order.
  EXPECT_EQ(Stop().status, 0);
  auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
  ASSERT_TRUE(db);
  // Starts at 0 so that a failed query, whose status is discarded below, still fails the check on
  // the row count.
  long long rows = 0;
  (void)(*db)->With([&](db::Session& s) -> Status {
    s.Sql() << "SELECT COUNT(*) FROM docker_metrics", soci::into(rows);
    return Ok();
  });
  // A lower bound, since the number of cycles stored before Stop depends on how long the polling
  // took.
  EXPECT_GE(rows, 1) << "inventories are stored at the persistence interval";
}

// DOCKER_HOST names a socket in the test's own directory that nothing here creates, so connecting
// fails while the address itself is well formed.
TEST_F(DockerTest, NoDaemonSaysSoInTheSnapshot) {
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", "unix://" + dir_.Join("no-docker.sock")},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();
  json current = Body(admin.Get("/api/v1/metrics/current"));
  ASSERT_TRUE(current["docker"].is_object()) << current.dump();
  EXPECT_EQ(current["docker"]["docker_available"], false);
  EXPECT_FALSE(current["docker"].value("error", "").empty()) << current["docker"].dump();
  EXPECT_TRUE(current["cpu"].is_object()) << "the other parts are collected all the same";

  // Every view of this machine tells the same: no daemon.
  json docker;
  // Storing runs on its own interval, so the first answers may have no snapshot yet. A missing
  // "latest" reads as null too, and the loop gives it about 10 seconds.
  for (int i = 0; i < 100; ++i) {
    docker = Body(admin.Get("/api/v1/docker?hours=1"));
    if (!docker["latest"].is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(docker["latest"].is_null()) << "a snapshot is stored every second";
  EXPECT_EQ(docker["docker_available"], false);
  // Asked without a host and with host_id=1, the answer has to be the same.
  EXPECT_EQ(Body(admin.Get("/api/v1/applications"))["docker_available"], false);
  EXPECT_EQ(Body(admin.Get("/api/v1/applications?host_id=1"))["docker_available"], false);
  const std::string log = server_->ErrSoFar();
  std::size_t said = 0;
  // Counts occurrences by searching again one character past the last hit; starting at the hit
  // itself would find it forever.
  for (auto at = log.find("Docker daemon not reachable"); at != std::string::npos;
       at = log.find("Docker daemon not reachable", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << "an absent daemon is said once, not every cycle";
}

// A container behind Traefik and one behind nginx carry their public addresses; the discovery
// report says where they came from; compose files and logs of this machine are served.
TEST_F(DockerTest, ProxyAddressesComposeViewAndLogs) {
  // The proxy configuration comes from a directory fixed at build time. The containers below carry
  // no public address in their labels, so the URLs expected later have to come from these files.
  const std::string fixtures = KELDRA_PROXYCONF_DIR;
  const std::string compose =
      dir_.WriteFile("srv/shop/compose.yml", "services:\n  web:\n    image: shop/web:2\n");
  testing::FakeDockerEngine engine;
  testing::FakeContainer web = WebContainer(std::string(64, 'a'), "web");
  web.names = {"/shop-web-1"};
  web.image = "shop/web:2";
  // Assigning the whole map drops the "web" project set by WebContainer. The config_files label
  // holds the path of the compose file written above, which must exist for the view to report it
  // as real.
  web.labels = {{"com.docker.compose.project", "shop"},
                {"com.docker.compose.service", "web"},
                {"com.docker.compose.project.config_files", compose}};
  web.logs = {{1, "listening on :8080\n"}, {2, "warning: cache cold\n"}};
  engine.AddContainer(web);
  testing::FakeContainer wiki = WebContainer(std::string(64, 'b'), "wiki");
  wiki.names = {"/wiki-wiki-1"};
  wiki.image = "requarks/wiki:2";
  wiki.labels = {{"com.docker.compose.project", "wiki"}, {"com.docker.compose.service", "wiki"}};
  engine.AddContainer(wiki);

  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"TRAEFIK_DYNAMIC_DIR", fixtures + "/traefik/dynamic"},
                     {"NGINX_DYNAMIC_DIR", fixtures + "/nginx/conf.d"},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  std::map<std::string, std::string> urls;
  for (int i = 0; i < 150 && urls.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    // Cleared each round, so the loop ends only when a single answer holds both addresses, not
    // when two answers held one each.
    urls.clear();
    json apps = Body(admin.Get("/api/v1/applications"));
    if (!apps["applications"].is_array()) continue;
    for (const json& a : apps["applications"]) {
      if (a.contains("public_url")) urls[a["project"]] = a["public_url"];
    }
  }
  // operator[] gives an empty string for a project that never got an address, so a timeout shows
  // up as a plain mismatch for that project.
  EXPECT_EQ(urls["shop"], "https://shop.example.com") << server_->ErrSoFar();
  EXPECT_EQ(urls["wiki"], "https://wiki.example.com");

  json report = Body(admin.Get("/api/v1/docker/traefik-discovery"));
  EXPECT_EQ(report["env_dirs"][0], fixtures + "/traefik/dynamic") << report.dump();
  EXPECT_EQ(report["nginx_env_dirs"][0], fixtures + "/nginx/conf.d");
  // Stays false when the report has no route for this host, so a missing route fails the same
  // check as an unattached one. With several routes for the host, the last one decides.
  bool shop_attached = false;
  for (const json& r : report["routes"]) {
    if (r["host"] == "shop.example.com") shop_attached = r["attached"] == true;
  }
  EXPECT_TRUE(shop_attached) << report.dump();

  auto view = admin.Get("/api/v1/applications/shop/compose");
  ASSERT_EQ(view.status, 200) << view.body;
  json v = Body(view);
  EXPECT_EQ(v["real_available"], true);
  EXPECT_NE(v["real"].get<std::string>().find("image: shop/web:2"), std::string::npos);
  // The compose file has no container_name, so this text can only have been derived from the
  // running container, whose name "/shop-web-1" loses its slash.
  EXPECT_NE(v["synthetic"].get<std::string>().find("container_name: shop-web-1"),
            std::string::npos);

  json logs = Body(admin.Get("/api/v1/applications/shop/logs?tail=10"));
  EXPECT_EQ(logs["available"], true) << logs.dump();
  EXPECT_NE(logs["logs"].get<std::string>().find("warning: cache cold"), std::string::npos);
  // The container is named by the first 12 characters of its 64-character id, Docker's usual short
  // form.
  EXPECT_EQ(logs["container"], std::string(12, 'a'));
}

// The same views over a real Docker Engine: a compose-labelled container of an imported image,
// its statistics, its logs and its compose file, as a user sees them.
TEST_F(DockerTest, ARealEngineShowsContainersStatsLogsAndComposeView) {
  testing::DockerEngine engine;
  // Start returns the reason it failed, or an empty string on success. Without a usable engine the
  // test is skipped, not failed.
  if (std::string why = engine.Start(); !why.empty()) {
    GTEST_SKIP() << "no Docker Engine for this test: " << why;
  }
  // A small web service: two log lines, then a little work every fifth of a second.
  ASSERT_EQ(engine.ImportImage("shop/web:2", {{"bin/web",
                                               "#!/bin/sh\n"
                                               "echo 'listening on :8080'\n"
                                               "echo 'warning: cache cold'\n"
                                               "while true; do i=0\n"
                                               "  while [ $i -lt 20000 ]; do i=$((i+1)); done\n"
                                               "  sleep 0.2\n"
                                               "done\n"}}),
            "");
  // An engine that starts may still be unable to run containers, so this is tried separately, and
  // after the import because it needs the image.
  if (std::string why = engine.ProbeContainers("shop/web:2"); !why.empty()) {
    GTEST_SKIP() << "no containers for this test: " << why;
  }
  const std::string compose =
      dir_.WriteFile("srv/shop/compose.yml", "services:\n  web:\n    image: shop/web:2\n");
  // The labels are given by hand as compose would set them, so a plain docker run is enough to
  // make this a service of project "shop".
  auto run = engine.Docker(
      {"run", "-d", "--name", "shop-web-1", "--network", "none", "--label",
       "com.docker.compose.project=shop", "--label", "com.docker.compose.service=web", "--label",
       "com.docker.compose.project.config_files=" + compose, "shop/web:2", "web"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A detached run prints the full id and a newline; the first 12 characters drop both the rest
  // and the newline. The status is checked first, since a failed run prints no id.
  const std::string id = run.out.substr(0, 12);

  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  json container;
  // Up to 30 seconds, more than the fake engine gets: here the share depends on real work done
  // between two real samples.
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(100ms);
    json docker = Body(admin.Get("/api/v1/metrics/current"))["docker"];
    if (!docker.is_object() || !docker["stacks"].is_array()) continue;
    for (const json& stack : docker["stacks"]) {
      for (const json& c : stack["containers"]) {
        if (c.contains("stats") && c["stats"].is_object() &&
            c["stats"].value("cpu_percent", 0.0) > 0) {
          container = c;
        }
      }
    }
    if (!container.is_null()) {
      EXPECT_EQ(docker["docker_available"], true);
      // The count is exact, so any other running container on this engine, one left by the probe
      // included, would break it.
      EXPECT_EQ(docker["running_containers"], 1);
      break;
    }
  }
  ASSERT_FALSE(container.is_null()) << "the CPU share of a busy container shows\n"
                                    << server_->ErrSoFar();
  EXPECT_NE(container.dump().find("shop-web-1"), std::string::npos) << container.dump();

  json apps = Body(admin.Get("/api/v1/applications"));
  EXPECT_NE(apps.dump().find("\"shop\""), std::string::npos) << apps.dump();
  json v = Body(admin.Get("/api/v1/applications/shop/compose"));
  EXPECT_EQ(v["real_available"], true) << v.dump();
  EXPECT_NE(v["real"].get<std::string>().find("image: shop/web:2"), std::string::npos);
  json logs = Body(admin.Get("/api/v1/applications/shop/logs?tail=10"));
  EXPECT_EQ(logs["available"], true) << logs.dump();
  EXPECT_NE(logs["logs"].get<std::string>().find("warning: cache cold"), std::string::npos)
      << logs.dump();
  // Compared with the id docker run printed, which ties the logs to this very container and not
  // just to one with the right name.
  EXPECT_EQ(logs["container"], id);
  EXPECT_EQ(Stop().status, 0);
}

// An image whose registry digest changed shows as an update, with the newest tag of its major
// line and of the next.
TEST_F(DockerTest, ImageUpdatesFromTheRegistry) {
  // The registry's host is part of the image reference, so the server is led to this registry by
  // the container's image name alone.
  testing::FakeRegistry registry;
  const std::string ref = registry.Host() + "/acme/web:1.25.3";
  const std::string image_id = "sha256:" + std::string(64, '3');
  // Running is 1.25.3. Within major 1 the newest tag is 1.26.0, which beats 1.25.4; for the next
  // major 2.0.0 is expected although 2.1.0-alpine is higher, because that tag carries a suffix the
  // running one lacks.
  registry.SetTags("acme/web", {"1.25.3", "1.25.4", "1.26.0", "2.0.0", "2.1.0-alpine"});
  registry.SetImage("acme/web", "1.25.3",
                    {.labels = {{"org.opencontainers.image.version", "1.25.3-r1"}}});
  testing::FakeDockerEngine engine;
  // The local image was pulled as digest "old", while the same tag now resolves to "new" below.
  // That difference, not the version in the tag, is what makes this an update.
  engine.SetImageDigests(image_id, {registry.Host() + "/acme/web@sha256:old"});
  engine.SetImageConfig(image_id, {ref}, {{"org.opencontainers.image.version", "1.25.3"}}, {});
  engine.SetDistributionDigest(ref, "sha256:new");
  testing::FakeContainer web = WebContainer(std::string(64, 'c'), "web");
  web.image = ref;
  web.image_id = image_id;
  engine.AddContainer(web);

  // KELDRA_REGISTRY_CA_FILE gives the server the fake registry's CA certificate, needed to verify
  // its TLS connection.
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"KELDRA_REGISTRY_CA_FILE", registry.CAFile()},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  json app;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(100ms);
    json apps = Body(admin.Get("/api/v1/applications"));
    // An empty list is passed over because [0] on it would yield null, and value() on null throws.
    if (!apps["applications"].is_array() || apps["applications"].empty()) continue;
    app = apps["applications"][0];
    // The application can be listed before its image has been compared with the registry, so the
    // loop goes on until an update is counted, for about 15 seconds.
    if (app.value("updates_available", 0) > 0) break;
  }
  ASSERT_EQ(app.value("updates_available", 0), 1) << app.dump() << server_->ErrSoFar();
  // A reference into app, so app must not be assigned again while c is in use.
  const json& c = app["containers"][0];
  EXPECT_EQ(c["update_available"], true);
  EXPECT_EQ(c["remote_digest"], "sha256:new");
  EXPECT_EQ(c["image_version"], "1.25.3");
  // The tag is still 1.25.3; the version label of the registry's image is what tells the rebuilt
  // image, 1.25.3-r1, from the local one.
  EXPECT_EQ(c["remote_version"], "1.25.3-r1");
  EXPECT_EQ(c["newer_version"], "1.26.0");
  EXPECT_EQ(c["newer_major_version"], "2.0.0");
}

// An application's icon comes from the icon set once and from the cache after; favicons are
// fetched only for addresses the system knows as an application's.
TEST_F(DockerTest, ApplicationIconsAreCached) {
  // Atomic because the handler may run on the server's thread while the test reads it. Declared
  // before the server that captures it, so it is destroyed after it.
  std::atomic<int> fetched{0};
  testing::LoopbackServer icons([&](http::Request& req, http::Response& resp) {
    if (req.path == "/dash/svg/gitea.svg") {
      ++fetched;
      return resp.SetText(200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
    }
    // Every other path gets 404, so the icon can be had from the /dash source alone, and an
    // unknown application finds nothing anywhere.
    resp.SetText(404, "");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(icons.Port());
  testing::FakeDockerEngine engine;
  testing::FakeContainer git = WebContainer(std::string(64, 'd'), "gitea");
  git.names = {"/gitea"};
  git.image = "gitea/gitea:1.22";
  // Without labels the container belongs to no compose project.
  git.labels = {};
  engine.AddContainer(git);

  // Each icon source set here points at the loopback server, which keeps these lookups off the
  // network and lets the handler count them.
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"KELDRA_ICONS_DASHBOARD_URL", base + "/dash"},
                     {"KELDRA_ICONS_INDEXED_URL", base + "/self"},
                     {"KELDRA_ICONS_SIMPLE_URL", base + "/simple"},
                     {"KELDRA_ICONS_INDEX_URL", base + "/index"},
                     {"KELDRA_FAVICON_SERVICE_URL", base + "/favicons/"},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // Both rounds must give the same bytes and the same caching header, 86400 seconds being one day,
  // so a client cannot tell a cached answer from a fetched one.
  for (int i = 0; i < 2; ++i) {
    auto icon = admin.Get("/api/v1/app-icons/gitea");
    ASSERT_EQ(icon.status, 200) << icon.body;
    EXPECT_EQ(icon.body, "<svg xmlns='http://www.w3.org/2000/svg'/>");
    EXPECT_EQ(icon.headers["cache-control"], "public, max-age=86400");
  }
  EXPECT_EQ(fetched.load(), 1) << "the second answer comes from the cache";
  auto none = admin.Get("/api/v1/app-icons/no-such-app");
  // An icon found nowhere is answered with 204 and no body, not with an error.
  EXPECT_EQ(none.status, 204);

  // Not an address of any application: never fetched from.
  auto favicon = admin.Get("/api/v1/app-icons/favicon?origin=" + base);
  EXPECT_EQ(favicon.status, 204);
  // An origin with the file scheme gets 404, unlike the well-formed but unknown http address
  // above, which gets 204.
  EXPECT_EQ(admin.Get("/api/v1/app-icons/favicon?origin=file:///etc/passwd").status, 404);
}

}  // namespace
}  // namespace keldra
