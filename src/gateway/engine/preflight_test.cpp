/*
 * Drives Service::Preflight and Service::DockerNetworks through a Service built on real database
 * tables, an in-memory configuration, fake hosts and a fake Docker Engine. A test first arranges
 * routes, containers, networks or listening ports, then saves a configuration with Configure and
 * compares the JSON that Run returns. The configuration, the Engine and the listening ports are
 * consulted again on each run, so one test can change them and run again with the same Service.
 * The materializer is never reconciled here, which is why the full reports expect certs_replicated
 * to be false.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/engine/preflight.h"
#include "gateway/engine/service.h"
#include "gateway/engine/testing_fakes.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/fake_docker.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

using keldra::testing::FakeContainer;
using keldra::testing::FakeNetwork;
using keldra::testing::FakePort;
using nlohmann::json;

// The preflight over real route rows, a fake Docker Engine and a materializer that has not run.
class PreflightTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base set-up returns only from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), BlocksTable()));
    routes_ = NewRepository(Db());
    blocks_ = NewBlockRepository(Db());
    // Captures the fixture, not the value: in_container_ is read when the callback is called, so a
    // test can turn the node into a native one after the services are built.
    auto where = [this] { return deploy::Deployment{.in_container = in_container_}; };
    // The materializer gets raw pointers to the repositories and fakes, which the fixture has to
    // keep alive for as long as it exists.
    mat_ = std::make_unique<Materializer>(MaterializerDeps{.Repo = routes_.get(),
                                                           .Config = &config_,
                                                           .Hosts = &hosts_,
                                                           .DataDir = data_.Path(),
                                                           .Blocks = blocks_.get(),
                                                           .Where = where});
    // No project is set, yet the tests below expect containers labelled with the project keldra to
    // count as this system's own. The Docker and ListeningPorts callbacks look at the fixture when
    // called, so replacing listening_ later takes effect on the next run.
    service_ = std::make_unique<Service>(
        ServiceDeps{.Repo = routes_.get(),
                    .Blocks = blocks_.get(),
                    .Config = &config_,
                    .Hosts = &hosts_,
                    .Raft = &raft_,
                    .Mat = mat_.get(),
                    .Where = where,
                    .Poke = [] {},
                    .BcryptCost = 4,
                    .Docker = [this] { return dockerclient::Options{.Host = docker_.Host()}; },
                    .ListeningPorts = [this] { return listening_(); }});
  }

  // Writes the stored form directly. Preflight loads the configuration on each call, so the change
  // is seen by the next Run.
  void Configure(const Config& cfg) { config_.value = gateway::ToJson(cfg).dump(); }
  // Parsing the dumped text into a plain json drops the key order of the ordered report, so
  // comparisons depend on keys and values but still on the order of arrays. A failed preflight
  // records a test failure and yields null.
  json Run() {
    auto p = service_->Preflight(ctx_);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? json::parse(ToJson(*p).dump()) : json();
  }
  // The id becomes the first part of the domain and so decides where the route's port lands in the
  // report. Only an enabled stream route with a port above 0 adds one.
  void AddStreamRoute(std::string id, std::int64_t port, bool enabled = true) {
    Route r{.RouteID = id, .Domain = id + ".example.com", .Enabled = enabled};
    r.TargetScheme = "tcp";
    r.TargetHost = "10.0.0.5";
    r.TargetPort = 5432;
    r.Mode = "stream";
    r.ListenPort = port;
    ASSERT_TRUE(routes_->Upsert(ctx_, r));
  }

  keldra::testing::FakeDockerEngine docker_;
  keldra::testing::TempDir data_;
  std::unique_ptr<Repository> routes_;
  std::unique_ptr<BlockRepository> blocks_;
  MemoryConfig config_;
  FakeHosts hosts_;
  FakeReplicator raft_;
  // True makes the node a container deployment, on which the tests expect the docker kind of
  // managed mode.
  bool in_container_ = true;
  // The machine's listening TCP ports as the host's /proc shows them; none by default.
  std::function<Result<std::set<int>>()> listening_ = [] {
    return Result<std::set<int>>(std::set<int>{});
  };
  // Declared after everything they point to, with the service last: members are destroyed in
  // reverse order, so neither outlives its dependencies.
  std::unique_ptr<Materializer> mat_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// External mode fills in neither ports nor networks nor a manage kind, and the directory is the
// one thing that can add a problem of its own here.
TEST_P(PreflightTest, ExternalModeChecksOnlyTheDynamicDirectory) {
  Configure(Config{.Mode = "external"});
  // The whole report is compared, so a key that should be left out fails the test as well. The
  // problem text is the fixed prefix followed by the check's note.
  EXPECT_EQ(Run(), json::parse(R"({"ready":false,"mode":"external","ports":[],
      "dynamic_dir":{"name":"","ok":false,"note":"no dynamic directory configured"},
      "certs_replicated":false,
      "problems":["external Traefik directory no dynamic directory configured"]})"));

  Configure(Config{.Mode = "external", .DynamicDir = data_.Join("absent")});
  EXPECT_EQ(Run()["dynamic_dir"]["note"],
            "not found on this node — mount it (read-write) into keldra");

  keldra::testing::TempDir dir;
  // The blanks around the path are trimmed before the directory is looked up, and the trimmed path
  // is what the report shows as the name.
  Configure(Config{.Mode = "external", .DynamicDir = "  " + dir.Path() + " "});
  json ok = Run();
  // Ready means that no problem was recorded; certs_replicated is false here and does not count
  // against it.
  EXPECT_EQ(ok["ready"], true) << ok.dump();
  EXPECT_EQ(ok["dynamic_dir"], json({{"name", dir.Path()}, {"ok", true}}));
  // The write test leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Stream routes add their ports in the route list's order (by domain); a port taken twice is
// listed, and reported, twice.
TEST_P(PreflightTest, DockerKindNamesPortHoldersButNotItsOwnProxy) {
  // Sorted by domain, mq comes before pg, so the ports checked are 80, 443, 5672 and 80 again. The
  // disabled route's 5000 never enters the list.
  AddStreamRoute("pg", 80);
  AddStreamRoute("off", 5000, false);
  AddStreamRoute("mq", 5672);
  // Both labels match the own proxy, so 80 and 443 are set apart as its own and this container is
  // not recorded as their holder.
  docker_.AddContainer(FakeContainer{
      .id = std::string(64, 'a'),
      .names = {"/keldra-traefik-1"},
      .ports = {{.private_port = 80, .public_port = 80}, {.private_port = 443, .public_port = 443}},
      .labels = {{"com.docker.compose.project", "keldra"},
                 {"com.docker.compose.service", "traefik"}}});
  // The same service label under another project is a foreign proxy: it holds 443, and its name is
  // reported without the leading slash.
  docker_.AddContainer(FakeContainer{.id = std::string(64, 'b'),
                                     .names = {"/other-traefik-1"},
                                     .ports = {{.private_port = 443, .public_port = 443}},
                                     .labels = {{"com.docker.compose.project", "other"},
                                                {"com.docker.compose.service", "traefik"}}});
  // Without a name the holder is called "a container". A public port of 0 means the port is not
  // published, so 53 is held by nobody.
  docker_.AddContainer(FakeContainer{
      .id = std::string(64, 'c'),
      .ports = {{.private_port = 80, .public_port = 80}, {.private_port = 53, .public_port = 0}}});
  // Only apps is expected to be usable: the host and overlay networks exist in the Engine but are
  // reported just like the missing one.
  docker_.SetNetworks({{.id = "n1", .name = "apps"},
                       {.id = "n2", .name = "host", .driver = "host"},
                       {.id = "n3", .name = "ingress", .driver = "overlay"}});
  Configure(Config{.Mode = "managed", .DockerNetworks = {"apps", "host", "ingress", "missing"}});
  // Problems follow the order of the checks: networks in configured order first, then the taken
  // ports in list order.
  EXPECT_EQ(Run(), json::parse(R"({"ready":false,"manage_kind":"docker","mode":"managed",
      "ports":[{"port":80,"free":false,"by":"a container"},
               {"port":443,"free":false,"by":"other-traefik-1"},
               {"port":5672,"free":true},
               {"port":80,"free":false,"by":"a container"}],
      "networks":[{"name":"apps","ok":true},
                  {"name":"host","ok":false,"note":"no such Docker network on this node"},
                  {"name":"ingress","ok":false,"note":"no such Docker network on this node"},
                  {"name":"missing","ok":false,"note":"no such Docker network on this node"}],
      "certs_replicated":false,
      "problems":["Docker network host does not exist here",
                  "Docker network ingress does not exist here",
                  "Docker network missing does not exist here",
                  "port 80 is taken by a container","port 443 is taken by other-traefik-1",
                  "port 80 is taken by a container"]})"));
}

// A port no container publishes may still be held by a process of the machine (a web server
// installed on it): the machine's listening sockets name it. The own proxy's published ports
// show there too, through Docker's proxy, and stay free; so do ports the machine's sockets
// cannot be read for.
TEST_P(PreflightTest, DockerKindNamesTheMachinesOwnProcessesToo) {
  AddStreamRoute("mq", 5672);
  AddStreamRoute("pg", 5432);
  docker_.AddContainer(FakeContainer{.id = std::string(64, 'a'),
                                     .names = {"/keldra-traefik-1"},
                                     .ports = {{.private_port = 443, .public_port = 443}},
                                     .labels = {{"com.docker.compose.project", "keldra"},
                                                {"com.docker.compose.service", "traefik"}}});
  docker_.AddContainer(FakeContainer{.id = std::string(64, 'b'),
                                     .names = {"/db-1"},
                                     .ports = {{.private_port = 5432, .public_port = 5432}}});
  // Traced through the check: 22 is not a port the gateway needs, 80 and 5672 have no container
  // and go to the machine, 443 is spared as the own proxy's, and 5432 already has a holder, so
  // db-1 keeps it.
  listening_ = [] { return Result<std::set<int>>(std::set<int>{22, 80, 443, 5432, 5672}); };
  Configure(Config{.Mode = "managed"});
  json p = Run();
  const std::string machine = "a process on this machine (not a container)";
  EXPECT_EQ(p["ports"], json::array({{{"port", 80}, {"free", false}, {"by", machine}},
                                     {{"port", 443}, {"free", true}},
                                     {{"port", 5672}, {"free", false}, {"by", machine}},
                                     {{"port", 5432}, {"free", false}, {"by", "db-1"}}}))
      << p.dump();
  EXPECT_EQ(p["problems"],
            json({"port 80 is taken by " + machine, "port 5672 is taken by " + machine,
                  "port 5432 is taken by db-1"}));
  EXPECT_EQ(p["ready"], false);

  // A failed read is not a problem in itself: the ports that only the sockets had marked, 80 and
  // 5672, are free again.
  listening_ = [] { return Result<std::set<int>>(Fail(Error("no /proc here"))); };
  p = Run();
  EXPECT_EQ(p["ports"][0], json({{"port", 80}, {"free", true}})) << p.dump();
  EXPECT_EQ(p["ports"][2], json({{"port", 5672}, {"free", true}})) << p.dump();
}

// No saved mode is checked as the mode the gateway form starts from: managed where this node can
// run it, external where it cannot; an Engine that cannot be reached holds no port and has no
// network.
TEST_P(PreflightTest, UnreachableEngineAndNodesThatCannotManage) {
  docker_.Stop();
  // With no mode saved, the capabilities of the node choose it, and a container deployment can
  // manage the proxy even while the Engine is down.
  Configure(Config{.DockerNetworks = {"apps"}});
  json p = Run();
  EXPECT_EQ(p["mode"], "managed");
  EXPECT_EQ(p["ports"], json::parse(R"([{"port":80,"free":true},{"port":443,"free":true}])"));
  // A list that cannot be fetched counts as containing no network, so each configured one is
  // reported missing.
  EXPECT_EQ(p["problems"], json({"Docker network apps does not exist here"}));

  // The same Service now sees a native node. An emptied configuration store loads as a gateway not
  // set up yet rather than as an error.
  in_container_ = false;
  config_.value.clear();
  p = Run();
  EXPECT_EQ(p["mode"], "external");
  EXPECT_EQ(p["ports"], json::array());
  EXPECT_FALSE(p.contains("manage_kind"));
  EXPECT_EQ(p["problems"], json({"external Traefik directory no dynamic directory configured"}));
  // Managed mode chosen on such a node says why it cannot run here.
  Configure(Config{.Mode = "managed"});
  // With no manage kind, the reason is recorded and the port and network checks are skipped.
  p = Run();
  EXPECT_EQ(p["mode"], "managed");
  EXPECT_EQ(p["problems"], json({"native managed mode needs Linux with systemd"}));

  // A configuration that cannot be parsed fails the whole call instead of becoming an entry in the
  // problems.
  config_.value = "{not json";
  EXPECT_FALSE(service_->Preflight(ctx_));
}

// Drivers host and null are left out by driver, not by name: weird has an ordinary name and is
// still dropped. Entries set without a driver come back as bridge.
TEST_P(PreflightTest, DockerNetworksListOwnNetworkLastAndCountsAttachments) {
  docker_.SetNetworks({{.id = "n1", .name = "keldra_default", .containers = {"a", "b"}},
                       {.id = "n2", .name = "bridge", .containers = {"c"}},
                       {.id = "n3", .name = "apps"},
                       {.id = "n4", .name = "none", .driver = "null"},
                       {.id = "n5", .name = "weird", .driver = "null"},
                       {.id = "n6", .name = "host", .driver = "host"}});
  auto nets = service_->DockerNetworks(ctx_);
  ASSERT_TRUE(nets) << nets.error().Message();
  json got = json::array();
  for (const auto& n : *nets) got.push_back(json::parse(ToJson(n).dump()));
  EXPECT_EQ(got, json::parse(R"([{"name":"apps","driver":"bridge","own":false,"containers":0},
      {"name":"bridge","driver":"bridge","own":false,"containers":1},
      {"name":"keldra_default","driver":"bridge","own":true,"containers":2}])"));

  // Here a failed listing is an error for the caller, unlike in the preflight, which turns it into
  // missing networks.
  docker_.FailWith500("/networks");
  EXPECT_FALSE(service_->DockerNetworks(ctx_));
}

KELDRA_DB_TEST_SUITE(PreflightTest);

}  // namespace
}  // namespace keldra::gateway::engine
