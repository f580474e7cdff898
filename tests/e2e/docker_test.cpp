// Containers end to end: keldra pointed at a stand-in Docker Engine collects the containers in
// every cycle, shows them in the current metrics with their applications, stores inventories
// and serves them back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "client.h"
#include "lib/db/database.h"
#include "testing/fake_docker.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;

testing::FakeContainer WebContainer(std::string id, std::string service) {
  testing::FakeContainer c;
  c.id = std::move(id);
  c.names = {"/web-" + service + "-1"};
  c.labels = {{"com.docker.compose.project", "web"}, {"com.docker.compose.service", service}};
  c.cpu_total = 1'000'000'000;
  c.system_cpu = 100'000'000'000;
  c.online_cpus = 4;
  c.memory_usage = 64 << 20;
  c.memory_limit = 1 << 30;
  return c;
}

class DockerTest : public e2e::ServerFixture {};

TEST_F(DockerTest, ContainersJoinEveryCycleAndTheirEndpoints) {
  testing::FakeDockerEngine engine;
  engine.AddContainer(WebContainer(std::string(64, 'a'), "app"));
  engine.AddContainer(WebContainer(std::string(64, 'b'), "db"));

  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"DOCKER_HOST", engine.Host()},
                     {"METRICS_INTERVAL", "1s"},
                     {"METRICS_PERSIST_INTERVAL", "1s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();

  // The processors work between two statistics samples: a quarter of the machine's time.
  engine.Update(std::string(64, 'a'), [](testing::FakeContainer& c) {
    c.cpu_total += 1'000'000'000;
    c.system_cpu += 4'000'000'000;
  });

  json docker;
  double cpu = 0;
  for (int i = 0; i < 100 && cpu <= 0; ++i) {
    std::this_thread::sleep_for(100ms);
    json current = Body(admin.Get("/api/v1/metrics/current"));
    docker = current["docker"];
    if (!docker.is_object() || !docker["stacks"].is_array()) continue;
    for (const json& stack : docker["stacks"]) {
      for (const json& c : stack["containers"]) {
        if (c.contains("stats") && c["stats"].is_object()) {
          cpu = std::max(cpu, c["stats"].value("cpu_percent", 0.0));
        }
      }
    }
    if (cpu > 0) {
      EXPECT_TRUE(current["applications"].is_array());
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

  EXPECT_EQ(Stop().status, 0);
  auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
  ASSERT_TRUE(db);
  long long rows = 0;
  (void)(*db)->With([&](db::Session& s) -> Status {
    s.Sql() << "SELECT COUNT(*) FROM docker_metrics", soci::into(rows);
    return Ok();
  });
  EXPECT_GE(rows, 1) << "inventories are stored at the persistence interval";
}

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
  for (int i = 0; i < 100; ++i) {
    docker = Body(admin.Get("/api/v1/docker?hours=1"));
    if (!docker["latest"].is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(docker["latest"].is_null()) << "a snapshot is stored every second";
  EXPECT_EQ(docker["docker_available"], false);
  EXPECT_EQ(Body(admin.Get("/api/v1/applications"))["docker_available"], false);
  EXPECT_EQ(Body(admin.Get("/api/v1/applications?host_id=1"))["docker_available"], false);
  const std::string log = server_->ErrSoFar();
  std::size_t said = 0;
  for (auto at = log.find("Docker daemon not reachable"); at != std::string::npos;
       at = log.find("Docker daemon not reachable", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << "an absent daemon is said once, not every cycle";
}

}  // namespace
}  // namespace keldra
