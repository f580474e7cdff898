/*
 * Drives the handler over real HTTP on a loopback server with a database behind it.
 * DockerHandlerTest fakes the host registry and the collector, stores inventories through the
 * service and then checks status codes and JSON bodies. DockerPipelineTest replaces those prepared
 * inventories with a fake Docker engine, so the real collector, service and repository run
 * together before the handler reads the result. The expectations depend on what was saved for
 * which host: host 1 is this machine, host 5 another one.
 */
#include "metrics/docker/handler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/db/schema.h"
#include "lib/httpclient/httpclient.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_docker.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::docker {
namespace {

using cluster::hosts::Host;
using cluster::hosts::HostID;

// The registry's lookups the endpoints use; everything else is never called.
class FakeHosts : public cluster::hosts::Service {
 public:
  // Host 1 is the current one, which is where requests without a host_id end up.
  Result<Host> GetCurrentHost(const Context& ctx) override { return GetHostByID(ctx, 1); }
  Result<Host> GetHostByID(const Context&, HostID id) override {
    // This error is not a missing record, so the endpoints answer 500 with the outer message
    // instead of treating the host as unknown.
    if (broken) return Fail(WrapAs(db::kErrDatabase, "connection refused", Error("refused")));
    if (!known.contains(id)) return Fail(db::kErrRecordNotFound);
    return Host{.ID = id};
  }
  Result<std::vector<Host>> GetAllHosts(const Context&) override {
    if (broken) return Fail(Error("connection refused"));
    std::vector<Host> out;
    for (auto id : known) out.push_back(Host{.ID = id});
    return out;
  }
  Status ApprovePendingChange(const Context&, std::string_view) override { return Unused(); }
  Result<cluster::hosts::HostInfo> GetCurrentHostInfo(const Context&) override { return Unused(); }
  Result<Host> GetHostByMacAddress(const Context&, std::string_view) override { return Unused(); }
  Result<std::vector<cluster::hosts::HostPendingChange>> ListPendingChanges(
      const Context&) override {
    return Unused();
  }
  Result<Host> RegisterOrUpdateCurrentHost(const Context&) override { return Unused(); }
  Status RejectPendingChange(const Context&, std::string_view) override { return Unused(); }
  Status RemoveHost(const Context&, HostID) override { return Unused(); }

  // The set keeps ids sorted, so GetAllHosts lists host 1 before host 5; the expected order of the
  // fleet-wide list rests on that.
  std::set<HostID> known = {1, 5};
  bool broken = false;

 private:
  // A std::unexpected converts to Status and to the different Result types, so one helper serves
  // the overrides above. Reaching it fails the test even when the handler swallows the error.
  static std::unexpected<Error> Unused() {
    ADD_FAILURE() << "not used by the endpoints";
    return Fail(Error("unused"));
  }
};

class RecordingPrewarmer final : public IconPrewarmer {
 public:
  void Prewarm(const std::vector<std::string>& k) override { keys.push_back(k); }
  std::vector<std::vector<std::string>> keys;
};

// Never asked to collect: the endpoints read stored inventories only.
class NoCollector final : public DockerMetricsCollector {
 public:
  Status Close() override { return Ok(); }
  Result<DockerMetric> CollectDockerMetrics(const Context&) override {
    ADD_FAILURE() << "the endpoints never collect";
    return DockerMetric{};
  }
  Status GetContainerLogs(const Context&, const ContainerLogRef& ref, int tail,
                          std::string& out) override {
    // Recorded before the error is returned, so a failed request for logs can be checked too.
    asked.push_back({ref, tail});
    if (logs_error) return Fail(*logs_error);
    out = logs;
    return Ok();
  }
  // Says no daemon is there, yet answers below report docker_available true: that flag comes from
  // the stored snapshot.
  bool IsDockerAvailable(const Context&) override { return false; }

  std::string logs;
  std::optional<Error> logs_error;
  std::vector<std::pair<ContainerLogRef, int>> asked;
};

DockerContainer ProjectContainer(std::string name, std::string project, std::string image) {
  DockerContainer c;
  // The names used here have at most 12 characters, so id and name are equal and the log tests can
  // ask for readable ids.
  c.ID = name.substr(0, 12);
  c.Name = name;
  c.Project = std::move(project);
  c.Image = std::move(image);
  c.State = "running";
  c.Ports = std::vector<DockerPort>{};
  return c;
}

// Per test: tables, the real repository and service, and a server that routes paths to the handler
// by hand. Host 1 holds the projects shop and nginx and has a daemon; host 5 holds blog, and its
// latest snapshot has none.
class DockerHandlerTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base may skip the test, and a skip does not leave this function, so it has to return
    // before touching the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), MetricsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), ContainersTable()));
    repo_ = std::make_unique<Repository>(Db());
    auto quiet = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
    service_ = NewService(quiet, collector_, *repo_);
    handler_ = std::make_unique<Handler>(quiet, *service_, hosts_);
    handler_->SetPrewarmer(&prewarmer_);
    server_ = std::make_unique<keldra::testing::LoopbackServer>(
        [this](http::Request& req, http::Response& resp) {
          // Plays the part of authentication: the header becomes the userRole value that the
          // handler checks. Without the header no role is set, which counts as not being an
          // administrator.
          if (auto role = req.headers.Get("X-Role"); !role.empty()) {
            req.Set("userRole", std::string(role));
          }
          if (req.path == "/api/v1/docker") return handler_->HandleDockerStats(req, resp);
          if (req.path == "/api/v1/applications") return handler_->HandleApplications(req, resp);
          // For shop/logs the project is shop and the remainder /logs; without a slash the whole
          // rest is the project. A remainder other than /compose goes to the logs handler.
          std::string rest = req.path.substr(std::string("/api/v1/applications/").size());
          auto slash = rest.find('/');
          req.params["project"] = rest.substr(0, slash);
          if (slash == std::string::npos) return handler_->HandleApplicationDetail(req, resp);
          if (rest.substr(slash) == "/compose")
            return handler_->HandleApplicationCompose(req, resp);
          handler_->HandleApplicationLogs(req, resp);
        });

    DockerMetric here{.DockerAvailable = true};
    here.Stacks = std::vector<DockerStack>{
        {.Name = "shop",
         .Containers = {ProjectContainer("shop-web-1", "shop", "ghcr.io/acme/storefront:2"),
                        ProjectContainer("shop-db-1", "shop", "postgres:16")}},
        {.Name = "nginx", .Containers = {ProjectContainer("nginx", "nginx", "nginx:1.25")}}};
    here.TotalContainers = here.RunningContainers = 3;
    ASSERT_TRUE(service_->Save(ctx_, here, 1));
    // Host 5 is saved twice. The second snapshot becomes its latest, so its docker_available is
    // false while blog can still be listed.
    DockerMetric there{.DockerAvailable = true};
    there.Stacks = std::vector<DockerStack>{
        {.Name = "blog", .Containers = {ProjectContainer("blog-1", "blog", "ghost:5")}}};
    ASSERT_TRUE(service_->Save(ctx_, there, 5));
    // The other host's daemon went away since: its containers stay stored.
    ASSERT_TRUE(service_->Save(ctx_, DockerMetric{.DockerAvailable = false}, 5));
  }

  std::pair<int, nlohmann::ordered_json> Get(const std::string& target,
                                             const std::string& role = "") {
    httpclient::Request req{.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + target};
    if (!role.empty()) req.headers.emplace_back("X-Role", role);
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, nullptr};
    return {resp->status, nlohmann::ordered_json::parse(resp->body)};
  }

  static std::vector<std::string> Names(const nlohmann::ordered_json& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) {
      // Gives text such as shop@1, so one comparison covers projects, their hosts and their order.
      out.push_back(a["project"].get<std::string>() + "@" + a["host_id"].dump());
    }
    return out;
  }

  // Members are destroyed in reverse order: the server goes before the handler its callback uses,
  // and the handler before the service, hosts and prewarmer it refers to. Keep the server below
  // them.
  FakeHosts hosts_;
  NoCollector collector_;
  RecordingPrewarmer prewarmer_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<keldra::testing::LoopbackServer> server_;
  Context ctx_ = Context::Background();
};

TEST_P(DockerHandlerTest, DockerSnapshotAndHistory) {
  auto [status, body] = Get("/api/v1/docker?host_id=1&hours=1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["docker_available"], true);
  EXPECT_EQ(body["latest"]["total_containers"], 3);
  EXPECT_EQ(body["latest"]["stacks"].size(), 2u);
  ASSERT_EQ(body["history"].size(), 1u);
  EXPECT_EQ(body["history"][0]["host_id"], 1);
  // The history row is served with Containers null, not with the host's container list.
  EXPECT_TRUE(body["history"][0]["Containers"].is_null());

  std::tie(status, body) = Get("/api/v1/docker?host_id=99");
  EXPECT_EQ(status, 200) << "an unknown host is an empty answer here";
  EXPECT_EQ(body.dump(), R"({"latest":null,"history":[],"docker_available":false})");

  std::tie(status, body) = Get("/api/v1/docker?host_id=5");
  EXPECT_EQ(body["docker_available"], false);

  hosts_.broken = true;
  std::tie(status, body) = Get("/api/v1/docker?host_id=5");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["docker_available"], false);
  EXPECT_EQ(body["error"], "connection refused");
}

TEST_P(DockerHandlerTest, ApplicationsOfOneOrAllHosts) {
  auto [status, body] = Get("/api/v1/applications");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["docker_available"], true) << "this machine's latest snapshot reached its daemon";
  // Hosts come in registry order and, within a host, projects by name, although shop was saved
  // before nginx.
  EXPECT_EQ(Names(body["applications"]), (std::vector<std::string>{"nginx@1", "shop@1", "blog@5"}));
  ASSERT_EQ(prewarmer_.keys.size(), 1u);
  // nginx gives one key because slug and project are equal; shop and blog give their slug first
  // and then the project.
  EXPECT_EQ(prewarmer_.keys[0],
            (std::vector<std::string>{"nginx", "storefront", "shop", "ghost", "blog"}));

  std::tie(status, body) = Get("/api/v1/applications?host_id=");
  EXPECT_EQ(Names(body["applications"]), (std::vector<std::string>{"nginx@1", "shop@1"}))
      << "an empty host_id means this machine only";

  std::tie(status, body) = Get("/api/v1/applications?host_id=5");
  EXPECT_EQ(Names(body["applications"]), (std::vector<std::string>{"blog@5"}));
  EXPECT_EQ(body["docker_available"], false) << "as /docker says: no snapshot reached a daemon";

  std::tie(status, body) = Get("/api/v1/applications?host_id=99");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.dump(), R"({"error":"host not found"})");

  // Host 7 has nothing stored, which gives an empty array and false rather than an error.
  hosts_.known = {7};
  std::tie(status, body) = Get("/api/v1/applications");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.dump(), R"({"applications":[],"docker_available":false})");

  hosts_.broken = true;
  std::tie(status, body) = Get("/api/v1/applications");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "connection refused");
}

TEST_P(DockerHandlerTest, OneApplication) {
  auto [status, body] = Get("/api/v1/applications/shop?host_id=1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["application"]["project"], "shop");
  EXPECT_EQ(body["application"]["host_id"], 1);
  EXPECT_EQ(body["application"]["total_containers"], 2);
  EXPECT_EQ(body["application"]["icon_slug"], "storefront");

  // Project names match by exact case, and host_id left out means this machine.
  std::tie(status, body) = Get("/api/v1/applications/Shop");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.dump(), R"({"error":"application not found"})");
  std::tie(status, body) = Get("/api/v1/applications/shop?host_id=42");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.dump(), R"({"error":"host not found"})");
}

TEST_P(DockerHandlerTest, ComposeViewShowsRealFilesToAdministratorsOfThisMachineOnly) {
  keldra::testing::TempDir dir;
  std::string file = dir.WriteFile("srv/notes/compose.yml", "services:\n  app: {}\n");
  DockerContainer app = ProjectContainer("notes-app-1", "notes", "ghcr.io/acme/notes:3");
  app.ComposeConfigFiles = file;
  DockerMetric here{.Stacks = std::vector<DockerStack>{{.Name = "notes", .Containers = {app}}},
                    .DockerAvailable = true};
  ASSERT_TRUE(service_->Save(ctx_, here, 1));
  // Host 5 gets the same container with the same path, so a different answer can come just from
  // the host, not from the data.
  ASSERT_TRUE(service_->Save(ctx_, here, 5));

  auto [status, body] = Get("/api/v1/applications/notes/compose", "ADMIN");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["project"], "notes");
  EXPECT_NE(body["synthetic"].get<std::string>().find("image: \"ghcr.io/acme/notes:3\""),
            std::string::npos);
  EXPECT_EQ(body["real_available"], true);
  EXPECT_EQ(body["config_files"], nlohmann::ordered_json::array({file}));
  EXPECT_NE(body["real"].get<std::string>().find("app: {}"), std::string::npos);

  // The first pair has the right host but not the role, the second the reverse. The list of keys
  // is compared in full because config_files and real must be left out, not sent empty.
  for (auto [target, role] : {std::pair{"/api/v1/applications/notes/compose", "USER"},
                              std::pair{"/api/v1/applications/notes/compose?host_id=5", "ADMIN"}}) {
    std::tie(status, body) = Get(target, role);
    EXPECT_EQ(status, 200) << target << " " << role;
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "synthetic", "real_available"}))
        << target << " " << role;
    EXPECT_EQ(body["real_available"], false);
  }
  std::tie(status, body) = Get("/api/v1/applications/nothing/compose", "ADMIN");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.dump(), R"({"error":"application not found"})");
}

TEST_P(DockerHandlerTest, LogsChooseAContainerAndClampTheTail) {
  collector_.logs = "2026-01-01T00:00:00Z started\n";
  struct Case {
    std::string query;
    int tail;
    std::string container;
  } cases[] = {
      {"", 200, "shop-db-1"},  // the first running one, in name order
      {"?tail=-5", 1, "shop-db-1"},
      {"?tail=100000", 5000, "shop-db-1"},
      {"?tail=abc", 200, "shop-db-1"},
      {"?tail=0&container=shop-web", 1, "shop-web-1"},        // a prefix of the id
      {"?container=shop-web-1-and-more", 200, "shop-web-1"},  // the id is a prefix of it
      {"?container=%20shop-db-1%20", 200, "shop-db-1"},
  };
  for (const auto& c : cases) {
    // Cleared so that the size check below proves one log call per request.
    collector_.asked.clear();
    auto [status, body] = Get("/api/v1/applications/shop/logs" + c.query);
    EXPECT_EQ(status, 200) << c.query;
    EXPECT_EQ(body["available"], true) << c.query;
    EXPECT_EQ(body["logs"], collector_.logs);
    EXPECT_EQ(body["container"], c.container) << c.query;
    ASSERT_EQ(collector_.asked.size(), 1u);
    EXPECT_EQ(collector_.asked[0].second, c.tail) << c.query;
    EXPECT_EQ(collector_.asked[0].first.Name, c.container) << c.query;
  }

  // blog exists on host 5, but a container outside shop must not be found through shop, nor
  // replaced by its default container.
  auto [status, body] = Get("/api/v1/applications/shop/logs?container=blog");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.dump(), R"({"error":"container not found in application"})");

  collector_.logs_error = Error("docker daemon not available");
  std::tie(status, body) = Get("/api/v1/applications/shop/logs");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.dump(), R"({"available":false,"logs":"","reason":"docker daemon not available",)"
                         R"("container":"shop-db-1"})");
  std::tie(status, body) = Get("/api/v1/applications/blog/logs?host_id=5");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["reason"], "Logs are not available from this node for that container.");

  // Whatever bytes a container wrote, the answer stays JSON.
  collector_.logs_error.reset();
  // The byte 0xff never occurs in UTF-8, and nlohmann's dump throws on it by default. Get parses
  // the body, so an answer that is not JSON would fail the test.
  collector_.logs = "bad \xff byte\n";
  std::tie(status, body) = Get("/api/v1/applications/shop/logs");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["available"], true);
}

KELDRA_DB_TEST_SUITE(DockerHandlerTest);

// From the daemon to the endpoints: the engine's containers collected twice, stored, and read
// back as applications.
class DockerPipelineTest : public keldra::testing::DatabaseTest {
 protected:
  Context ctx_ = Context::Background();
};

// Five containers cover the grouping rules: a compose project with a url label, a loose container
// sharing its name prefix, two projects that merely share a prefix, and a one-off run.
TEST_P(DockerPipelineTest, CollectedInventoryIsServedAsApplications) {
  ASSERT_TRUE(db::AutoMigrate(Db(), MetricsTable()));
  ASSERT_TRUE(db::AutoMigrate(Db(), ContainersTable()));
  keldra::testing::FakeDockerEngine engine;
  // The number n sets both the engine id and the host port, 8001 for the first, which keeps the
  // containers apart. The engine reports names with a leading slash.
  auto add = [&](int n, std::string name, std::map<std::string, std::string> labels) {
    keldra::testing::FakeContainer c;
    c.id = keldra::testing::FakeContainerID(n);
    c.names = {"/" + name};
    c.labels = std::move(labels);
    c.ports = {{80, 8000 + n, "tcp", "0.0.0.0"}};
    engine.AddContainer(std::move(c));
  };
  add(1, "photos-app-1",
      {{"com.docker.compose.project", "photos"},
       {"com.docker.compose.service", "app"},
       {"com.docker.compose.project.config_files", "/srv/photos/compose.yml"},
       {"keldra.url", "https://photos.example"}});
  // No labels at all: the name photos-backup alone ties it to the photos project.
  add(2, "photos-backup", {});
  // shop-api and shop-web share the start shop-, but each names its own compose project, so they
  // stay two applications.
  add(3, "shop-api-1",
      {{"com.docker.compose.project", "shop-api"},
       {"com.docker.compose.service", "api"},
       {"com.docker.compose.project.config_files", "/srv/shop-api/compose.yml"}});
  add(4, "shop-web-1",
      {{"com.docker.compose.project", "shop-web"},
       {"com.docker.compose.service", "web"},
       {"com.docker.compose.project.config_files", "/srv/shop-web/compose.yml"}});
  // Marked as a one-off, so it counts among the five containers but joins no application, although
  // its project is photos.
  add(5, "run-1",
      {{"com.docker.compose.project", "photos"}, {"com.docker.compose.oneoff", "True"}});

  // The collector opens its client at the daemon the settings name.
  Settings settings{.daemon = {.Host = engine.Host()}};
  // Captured by reference, so a later change to settings is seen by the service without building
  // it anew.
  const SettingsSource configured = [&settings] { return settings; };
  auto quiet = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  auto collector = NewDockerCollector(quiet, {}, {}, {.processors = 4, .settings = configured});
  keldra::testing::FakeClock clock;
  Repository repo(Db(), clock);
  auto service = NewService(quiet, *collector, repo, clock, configured);
  // CPU use is measured between two samples, so this first collection supplies the baseline.
  auto first = service->Collect(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Docker.TotalContainers, 5);

  // One of four processors busy for the photos app between the two samples.
  engine.Update(keldra::testing::FakeContainerID(1), [](keldra::testing::FakeContainer& c) {
    // 1000000 of 4000000 is 25 percent of the machine, the figure expected below; counted per
    // processor it would be 100.
    c.cpu_total += 1'000'000;
    c.system_cpu += 4'000'000;
  });
  // The fake clock drives the service and repository. The collector is not given it, so a short
  // real pause separates its two samples.
  clock.Advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = service->Collect(ctx_);
  ASSERT_TRUE(second);
  ASSERT_TRUE(service->Save(ctx_, second->Docker, 1));

  std::vector<std::string> live;
  for (const auto& a : second->Applications) live.push_back(a.Project);
  EXPECT_EQ(live, (std::vector<std::string>{"photos", "shop-api", "shop-web"}));
  EXPECT_DOUBLE_EQ(second->Applications[0].Stats.CPUPercent, 25);
  EXPECT_EQ(second->Applications[0].PublicURL, "https://photos.example");

  FakeHosts hosts;
  hosts.known = {1};
  // No prewarmer is set on this handler, so the listing also runs through the case without one.
  Handler handler(quiet, *service, hosts);
  keldra::testing::LoopbackServer server([&](http::Request& req, http::Response& resp) {
    if (req.path == "/api/v1/docker") return handler.HandleDockerStats(req, resp);
    handler.HandleApplications(req, resp);
  });
  auto get = [&](const std::string& target) {
    auto resp =
        httpclient::Do({.url = "http://127.0.0.1:" + std::to_string(server.Port()) + target});
    EXPECT_TRUE(resp && resp->status == 200);
    return resp ? nlohmann::ordered_json::parse(resp->body) : nlohmann::ordered_json();
  };
  auto apps = get("/api/v1/applications")["applications"];
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]["project"], "photos");
  EXPECT_EQ(apps[0]["total_containers"], 2) << "the one-off run is in no application";
  EXPECT_EQ(apps[0]["stats"]["cpu_percent"], 25.0);
  auto docker = get("/api/v1/docker?host_id=1&hours=1");
  EXPECT_EQ(docker["docker_available"], true);
  EXPECT_EQ(docker["latest"]["total_containers"], 5);
  EXPECT_EQ(docker["history"].size(), 1u);

  // Prefix grouping is asked at every build: switched off, the lone container stands apart.
  settings.prefix_grouping = false;
  // No new collection or save comes between: the same stored inventory is grouped differently on
  // the next request.
  apps = get("/api/v1/applications")["applications"];
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0]["project"], "photos");
  EXPECT_EQ(apps[1]["project"], "photos-backup");
}

KELDRA_DB_TEST_SUITE(DockerPipelineTest);

}  // namespace
}  // namespace keldra::metrics::docker
