/*
 * Runs whole Materializer passes over a temporary data directory and checks what they leave
 * behind: the ACME store with its authority marker, the desired state, the health and controller
 * part of the status, and the log view. A test prepares files and configuration, builds a
 * materializer with Make and calls Reconcile, since Status and Logs answer from what the last pass
 * found. Configuration and hosts are shared by pointer and may change between passes; the ping
 * address, log callback and project are handed over in Make, so they must be set before it. The
 * last test needs no database and reads container logs straight from a fake Docker Engine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "deploy/state/files.h"
#include "gateway/engine/acme_replica.h"
#include "gateway/engine/handler.h"
#include "gateway/engine/materializer.h"
#include "gateway/engine/testing_fakes.h"
#include "gateway/engine/traefik_logs.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/fake_docker.h"
#include "testing/http_request.h"
#include "testing/log_lines.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace keldra::gateway::engine {
namespace {

namespace fs = std::filesystem;
using keldra::testing::ReadFile;
using nlohmann::json;

// Carried by the only host and by the saved node_mac; while the two agree, the tests expect this
// node to be the gateway.
constexpr std::string_view kMAC = "aa:bb:cc:00:00:01";

// The provisioning end of a pass on a container node: the certificate store, the controller's
// view of the proxy and its health. Routes are real rows; the cluster's parts are fakes.
class ProvisionTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base set-up may have skipped the test, and its return does not end this function.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), RoutesTable()));
    routes_ = NewRepository(Db());
    hosts_.hosts = {{.ID = 1, .Name = "gw", .MacAddress = std::string(kMAC)}};
    data_ = dir_.Join("data");
    // Uses the same secret as the sender in the replication test, so that a store sealed there can
    // be opened here.
    replica_ = std::make_unique<ACMEReplica>(log::Logger(), data_,
                                             [] { return std::string("cluster-secret"); });
    // The starting point for the tests: a managed gateway on this node with ACME on.
    SetConfig({{"enabled", true},
               {"mode", "managed"},
               {"node_mac", kMAC},
               {"acme_enabled", true},
               {"acme_email", "ops@example.com"}});
  }

  // Each call builds a fresh materializer from the fixture's current values. Staging chooses the
  // authority it wants, and with it the marker text a pass writes.
  std::unique_ptr<Materializer> Make(bool staging = false) {
    auto m = std::make_unique<Materializer>(
        MaterializerDeps{.Logger = keldra::testing::LoggerInto(lines_),
                         .Repo = routes_.get(),
                         .Config = &config_,
                         .Hosts = &hosts_,
                         .DataDir = data_,
                         .DBType = "sqlite",
                         .ACMEStaging = staging,
                         .Where = [] { return deploy::Deployment{.in_container = true}; },
                         .PingURL = ping_url_,
                         .DockerLogs = docker_logs_,
                         .Project = project_});
    // Has to be set before the first pass, which asks the replica to restore a missing store. The
    // materializer keeps only the pointer, so the replica must outlive it.
    m->SetACMEReplica(replica_.get());
    return m;
  }
  // Replaces the whole configuration, so a key left out of the new one is gone, not kept from
  // SetUp.
  void SetConfig(json j) { config_.value = j.dump(); }
  std::string ACME(std::string_view file) const {
    return (fs::path(data_) / "traefik" / "acme" / file).string();
  }
  // Creates the directory if needed and overwrites the file. The stream is a temporary, closed at
  // the end of the statement, so the text is on disk before a pass reads it.
  void WriteACME(std::string_view file, std::string_view text) {
    fs::create_directories(fs::path(data_) / "traefik" / "acme");
    std::ofstream(ACME(file), std::ios::binary) << text;
  }

  std::unique_ptr<Repository> routes_;
  MemoryConfig config_;
  FakeHosts hosts_;
  std::string data_;
  // Nothing listens there.
  std::string ping_url_ =
      "http://127.0.0.1:" + std::to_string(keldra::testing::FreePort()) + "/ping";
  // Empty unless a test sets it; Logs then reports that log access is not available.
  std::function<Result<std::string>(const Context&, const std::string&, int)> docker_logs_;
  std::string project_ = "keldra";
  std::shared_ptr<keldra::testing::LogLines> lines_ = std::make_shared<keldra::testing::LogLines>();
  std::unique_ptr<ACMEReplica> replica_;
  Context ctx_ = Context::Background();
};

// The marker names production while staging is wanted, so the pass removes acme.json, logs the
// change and writes the new marker. It is the rewritten marker that keeps the next pass from doing
// it again.
TEST_P(ProvisionTest, SwitchingTheAuthorityDropsTheStoreOnce) {
  WriteACME("acme.json", R"({"production":1})");
  WriteACME(".ca", "production\n");
  auto m = Make(/*staging=*/true);
  m->Reconcile(ctx_);
  EXPECT_FALSE(fs::exists(ACME("acme.json")));
  EXPECT_EQ(ReadFile(ACME(".ca")), "staging\n");
  // The helper wrote the old marker with default permissions; the pass writes its replacement
  // readable and writable by the owner alone.
  EXPECT_EQ(keldra::testing::FileMode(ACME(".ca")), 0600u);
  EXPECT_EQ(lines_->Count("ACME CA changed — reset acme.json"), 1);

  // Traefik fills the store again from the staging authority; later passes leave it.
  WriteACME("acme.json", R"({"staging":1})");
  // The marker now equals the wanted authority, so the check returns before it touches any file.
  m->Reconcile(ctx_);
  EXPECT_EQ(ReadFile(ACME("acme.json")), R"({"staging":1})");
  EXPECT_EQ(lines_->Count("ACME CA changed"), 1);
}

// Markers that must never cost the certificates: none yet, or one naming neither authority.
TEST_P(ProvisionTest, AnUnknownOrMissingMarkerKeepsTheStore) {
  // The empty string stands for no marker file at all; the other text is a marker that matches
  // neither production nor staging.
  for (const char* marker : {"", "letsencrypt-v1\n"}) {
    SCOPED_TRACE(marker);
    // Both cases share one data directory, so the marker written by the first pass must go before
    // the second case starts.
    fs::remove_all(fs::path(data_) / "traefik" / "acme");
    WriteACME("acme.json", R"({"kept":1})");
    if (*marker != '\0') WriteACME(".ca", marker);
    Make()->Reconcile(ctx_);
    EXPECT_EQ(ReadFile(ACME("acme.json")), R"({"kept":1})");
    // The store is kept, but the marker is still written, so from now on a real change of
    // authority can be recognised.
    EXPECT_EQ(ReadFile(ACME(".ca")), "production\n");
  }
}

TEST_P(ProvisionTest, WithoutACMENothingIsTouched) {
  // Without acme_enabled the check ends at its first line. The marker says staging while Make
  // wants production, so with ACME on this store would have been removed.
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", kMAC}});
  WriteACME("acme.json", R"({"kept":1})");
  WriteACME(".ca", "staging\n");
  Make()->Reconcile(ctx_);
  EXPECT_EQ(ReadFile(ACME("acme.json")), R"({"kept":1})");
  EXPECT_EQ(ReadFile(ACME(".ca")), "staging\n");
}

// The store is restored before the marker is looked at. No marker exists on the new node, so the
// restored certificates stay and are marked as production.
TEST_P(ProvisionTest, ANewGatewayNodeStartsWithTheReplicatedStore) {
  keldra::testing::TempDir previous;
  // Plays the previous gateway node: its own data directory, but the same secret.
  ACMEReplica sender(log::Logger(), previous.Path(), [] { return std::string("cluster-secret"); });
  previous.WriteFile("traefik/acme/acme.json", R"({"le":"certs"})");
  auto [sealed, digest] = sender.Outgoing(true, std::chrono::system_clock::now());
  // Hands over the sealed store before any pass has run; acme.json appears in this node's
  // directory only with the Reconcile below.
  replica_->Store(sealed, digest);

  auto m = Make();
  m->Reconcile(ctx_);
  EXPECT_EQ(ReadFile(ACME("acme.json")), R"({"le":"certs"})");
  EXPECT_EQ(keldra::testing::FileMode(ACME("acme.json")), 0600u);
  EXPECT_EQ(ReadFile(ACME(".ca")), "production\n");
  auto desired = deploy::ReadDesiredState(data_);
  // Two checks in one: the file could be read, and it held a state. Either one failing would make
  // the accesses below invalid.
  ASSERT_TRUE(desired && *desired);
  ASSERT_TRUE((*desired)->gateway);
  EXPECT_TRUE((*desired)->gateway->enabled);
  EXPECT_TRUE((*desired)->gateway->acme_enabled);
}

TEST_P(ProvisionTest, TheStatusCarriesTheControllersViewAndTraefiksHealth) {
  // Captured by reference in the server's handler, so changing it alters the next answer without
  // restarting the server.
  int answer = 200;
  keldra::testing::LoopbackServer traefik([&](http::Request& req, http::Response& resp) {
    resp.SetText(req.path == "/ping" ? answer : 404, "OK");
  });
  ping_url_ = "http://127.0.0.1:" + std::to_string(traefik.Port()) + "/ping";
  fs::create_directories(data_);
  // The controller as a whole is at "applied" while its traefik unit is at "error" with its own
  // text. The status must show the unit's phase and error, with the controller's generation 7.
  ASSERT_TRUE(deploy::WriteControllerStatus(
      data_, 7, "applied", "", "", "2026-12-14T10:00:00Z",
      {{"traefik",
        {.phase = "error", .message = "starting", .error = "port 443 in use", .attempts = 3}},
       {"app", {.phase = "applied"}}},
      0));
  auto m = Make();
  m->Reconcile(ctx_);
  json status = json::parse(ToJson(m->Status()).dump());
  EXPECT_EQ(status["traefik_healthy"], true) << status.dump();
  EXPECT_EQ(status["controller"]["generation"], 7);
  EXPECT_EQ(status["controller"]["phase"], "error") << "the traefik unit's own phase";
  EXPECT_EQ(status["controller"]["error"], "port 443 in use");

  // Only a 200 counts as healthy. The first round gets a 503 from the ping path; the second asks a
  // path the server does not know and gets a 404.
  for (int code : {503, 404}) {
    answer = code;
    if (code == 404) ping_url_ = "http://127.0.0.1:" + std::to_string(traefik.Port()) + "/other";
    auto again = Make();
    again->Reconcile(ctx_);
    EXPECT_EQ(again->Status().TraefikHealthy, std::optional<bool>(false)) << code;
  }
  // A port nobody listens on gives no answer at all, which is reported as unhealthy just like a
  // bad status code.
  ping_url_ = "http://127.0.0.1:" + std::to_string(keldra::testing::FreePort()) + "/ping";
  auto unreachable = Make();
  unreachable->Reconcile(ctx_);
  EXPECT_EQ(unreachable->Status().TraefikHealthy, std::optional<bool>(false));

  // Another node neither pings nor shows the controller.
  hosts_.hosts[0].MacAddress = "aa:bb:cc:00:00:09";
  auto other = Make();
  other->Reconcile(ctx_);
  status = json::parse(ToJson(other->Status()).dump());
  // Both keys are absent rather than false or empty: a node that is not the gateway makes no
  // statement about the proxy's health.
  EXPECT_FALSE(status.contains("traefik_healthy")) << status.dump();
  EXPECT_FALSE(status.contains("controller"));
}

TEST_P(ProvisionTest, TheLogViewAnswersOnlyOnTheManagedGatewayNode) {
  std::vector<std::pair<std::string, int>> asked;
  // Records the project and line count it is asked for, which shows what Logs passes on after its
  // own checks.
  docker_logs_ = [&](const Context&, const std::string& project, int lines) {
    asked.emplace_back(project, lines);
    return Result<std::string>("line\n");
  };
  // A project of blanks is trimmed to nothing and replaced by keldra, the name expected in the
  // recorded calls.
  project_ = "  ";
  auto m = Make();
  // Until a pass has run, the status does not mark this node as the gateway, so the request is
  // refused whatever the configuration says.
  EXPECT_EQ(m->Logs(ctx_, 10).error().Message(),
            "this node is not the gateway — open the gateway node's dashboard for Traefik logs")
      << "before the first pass";
  m->Reconcile(ctx_);
  // Counts outside 1 to 2000 become the default of 300; they are not clamped, so 2001 asks for 300
  // lines and not 2000. The limit itself, 2000, goes through unchanged.
  for (int n : {0, 5000, -3, 2001}) EXPECT_EQ(m->Logs(ctx_, n).value_or(""), "line\n");
  EXPECT_EQ(m->Logs(ctx_, 2000).value_or(""), "line\n");
  EXPECT_EQ(
      asked,
      (std::vector<std::pair<std::string, int>>{
          {"keldra", 300}, {"keldra", 300}, {"keldra", 300}, {"keldra", 300}, {"keldra", 2000}}));

  // The endpoint reads "tail" as a whole decimal number; anything else is the default.
  Service service(ServiceDeps{.Repo = routes_.get(), .Config = &config_, .Mat = m.get()});
  Handler handler(log::Logger(), service);
  auto get = [&](const std::string& target) {
    http::Request req = keldra::testing::GetRequest(target);
    http::Response resp;
    handler.Logs(req, resp);
    EXPECT_EQ(resp.status, 200);
    return json::parse(resp.body);
  };
  // Forgets the direct calls, so that only the four requests made through the endpoint are
  // compared.
  asked.clear();
  for (const char* target : {"/api/v1/gateway/logs", "/api/v1/gateway/logs?tail=abc",
                             "/api/v1/gateway/logs?tail=12x", "/api/v1/gateway/logs?tail=40"}) {
    EXPECT_EQ(get(target), (json{{"logs", "line\n"}})) << target;
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {"keldra", 300}, {"keldra", 300}, {"keldra", 300}, {"keldra", 40}}));

  SetConfig({{"enabled", true}, {"mode", "external"}, {"node_mac", kMAC}, {"dynamic_dir", data_}});
  // The same materializer takes up the new mode on its next pass; until then Logs would still
  // answer as managed.
  m->Reconcile(ctx_);
  EXPECT_EQ(m->Logs(ctx_, 10).error().Message(),
            "external mode: Traefik is operated outside keldra; check its own logs");
  EXPECT_EQ(
      get("/api/v1/gateway/logs"),
      (json{{"logs", ""},
            {"error", "external mode: Traefik is operated outside keldra; check its own logs"}}))
      << "a log that cannot be read still answers 200, with the reason";

  // A new materializer is needed because the earlier one was built with the callback. It must also
  // run a pass, since the gateway and mode checks come before the one for the callback.
  docker_logs_ = nullptr;
  SetConfig({{"enabled", true}, {"mode", "managed"}, {"node_mac", kMAC}});
  auto without = Make();
  without->Reconcile(ctx_);
  EXPECT_EQ(without->Logs(ctx_, 10).error().Message(),
            "docker log access is not available on this node");
}

TEST(TraefikContainerLogsTest, ReadsTheLastLinesOfTheProjectsTraefik) {
  keldra::testing::FakeDockerEngine docker;
  // Builds a container with three log lines that alternate between Docker's stream 1, standard
  // output, and stream 2, standard error. The repeated digit gives each one a distinct id of 64
  // characters.
  auto container = [](char digit, std::string project, std::string service) {
    return keldra::testing::FakeContainer{.id = std::string(64, digit),
                                          .names = {"/" + project + "-" + service + "-1"},
                                          .labels = {{"com.docker.compose.project", project},
                                                     {"com.docker.compose.service", service}},
                                          .logs = {{1, service + " of " + project + " 1\n"},
                                                   {2, service + " of " + project + " 2\n"},
                                                   {1, service + " of " + project + " 3\n"}}};
  };
  // Two decoys, one sharing only the service and one only the project, so both labels have to
  // match for the right log to be found.
  docker.AddContainer(container('a', "other", "traefik"));
  docker.AddContainer(container('b', "keldra", "app"));
  docker.AddContainer(container('c', "keldra", "traefik"));
  DockerDaemon daemon = [&] { return dockerclient::Options{.Host = docker.Host()}; };
  auto ctx = Context::Background();

  // The last two of three lines, one from each stream, come back joined in their written order.
  EXPECT_EQ(TraefikContainerLogs(ctx, daemon, "keldra", 2).value_or("?"),
            "traefik of keldra 2\ntraefik of keldra 3\n");
  // A project without the container is an error, not an empty log.
  auto none = TraefikContainerLogs(ctx, daemon, "absent", 2);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no traefik container"), std::string::npos);

  // With a terminal attached, Docker sends the log as plain bytes without the per-stream frame
  // headers, so the reader has to handle both forms.
  docker.Update(std::string(64, 'c'), [](keldra::testing::FakeContainer& c) { c.tty = true; });
  EXPECT_EQ(TraefikContainerLogs(ctx, daemon, "keldra", 1).value_or("?"), "traefik of keldra 3\n");

  // An Engine that cannot be reached is an error as well, unlike in the preflight, where it merely
  // holds no ports.
  docker.Stop();
  EXPECT_FALSE(TraefikContainerLogs(ctx, daemon, "keldra", 1));
}

KELDRA_DB_TEST_SUITE(ProvisionTest);

}  // namespace
}  // namespace keldra::gateway::engine
