// NetBird views end to end: keldra probes a stand-in NetBird's signal, STUN and relay servers
// and the services the account publishes, and answers the health, mesh, account and peer views
// and the on-demand peer check with the access rules of each.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "client.h"
#include "lib/base/timefmt.h"
#include "testing/fake_netbird.h"
#include "testing/ports.h"
#include "testing/probe_servers.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;
using testing::FakeNetBird;
using testing::HttpTestServer;
using testing::StunTestServer;

constexpr const char* kViewsToken = "nbp_e2e_views_token";

class NetBirdViewsTest : public e2e::ServerFixture {
 protected:
  // Polls GET path until pred holds, for up to 30 s; the last body either way.
  json WaitFor(Browser& b, const std::string& path, const std::function<bool(const json&)>& pred) {
    json last;
    for (int i = 0; i < 300; ++i) {
      auto r = b.Get(path);
      last = Body(r);
      if (r.status == 200 && pred(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }
  // The result of target/endpoint as this node last saw it, or null.
  static json InfraResult(const json& health, const std::string& target,
                          const std::string& endpoint) {
    for (const auto& node : health["infra"]) {
      for (const auto& c : node["checks"]) {
        if (c["target"] == target && c["endpoint"] == endpoint) return c["result"];
      }
    }
    return nullptr;
  }
  static json ServiceResult(const json& health, const std::string& domain, int index) {
    int seen = 0;
    for (const auto& s : health["services"]) {
      if (s["domain"] != domain || seen++ != index) continue;
      if (!s["results"].empty()) return s["results"][0]["result"];
    }
    return nullptr;
  }
  static bool HasProblem(const json& health, const std::string& id) {
    for (const auto& p : health["problems"]) {
      if (p["id"] == id) return true;
    }
    return false;
  }
};

TEST_F(NetBirdViewsTest, ProbesInfrastructureAndServesTheViews) {
  testing::Pem pem = testing::MakeSelfSignedForLoopback();
  std::string ca = dir_.WriteFile("probe-ca.pem", pem.cert);
  HttpTestServer signal({200}, pem);
  StunTestServer stun(StunTestServer::Mode::kSuccess);
  HttpTestServer relay_up(testing::RelayUpgrades());
  HttpTestServer relay_426(testing::RelayWantsUpgrade());
  HttpTestServer relay_plain({200});
  HttpTestServer web({200}, pem);
  HttpTestServer broken({503}, pem);
  const int closed = testing::FreePort();
  const std::string up = "rel://" + relay_up.Address(), wants = "rel://" + relay_426.Address(),
                    plain = "rel://" + relay_plain.Address();

  FakeNetBird nb(kViewsToken);
  std::ofstream(dir_.Join("netbird-agents.json")) << e2e::ManagedNetBirdAgent(nb.URL()).dump();
  nb.SetPeers({{.id = "p-self",
                .name = "this-node",
                .hostname = "this-node",
                .ip = "100.64.0.1",
                .connected = false},
               {.id = "p-phone", .name = "phone", .ip = "100.64.0.3"}});
  // Four published services on loopback: HTTPS up, TCP down, TCP up, HTTPS answering 503.
  // Services are told apart by domain: the broken one is published as localhost.
  auto service = [](const std::string& id, const std::string& mode, int port,
                    const std::string& domain = "127.0.0.1") {
    return json{{"id", id},
                {"name", id},
                {"domain", domain},
                {"mode", mode},
                {"listen_port", port},
                {"enabled", true},
                {"targets", json::array()}};
  };
  nb.Set("/reverse-proxies/services",
         json::array({service("web", "http", web.Port()), service("db", "tcp", closed),
                      service("tls", "tls", web.Port()),
                      service("broken", "http", broken.Port(), "localhost")}));
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"KELDRA_NETBIRD_POLL_INTERVAL", "2s"},
                     {"KELDRA_NETBIRD_PROBE_INFRA_INTERVAL", "2s"},
                     {"KELDRA_NETBIRD_PROBE_SERVICES_INTERVAL", "2s"},
                     {"KELDRA_NETBIRD_PROBE_CA_FILE", ca}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // Before a connector exists every view says so.
  EXPECT_EQ(Body(admin.Get("/api/v1/netbird/health")), json({{"configured", false}}));
  EXPECT_EQ(Body(admin.Get("/api/v1/netbird")), json({{"configured", false}}));
  EXPECT_EQ(Body(admin.Get("/api/v1/netbird/mesh"))["configured"], false);

  auto r = admin.Post("/api/v1/connectors/netbird", json{{"endpoint", nb.URL()},
                                                         {"secret", kViewsToken},
                                                         {"signal", signal.Address()},
                                                         {"stun", stun.Address()},
                                                         {"relays", {up, wants, plain}}}
                                                        .dump());
  ASSERT_EQ(r.status, 201) << r.body;

  // Every probe kind up, and a relay that answers without upgrading down; the services are
  // probed once the account is read.
  json health = WaitFor(admin, "/api/v1/netbird/health", [&](const json& h) {
    return !InfraResult(h, "relay", plain).is_null() &&
           !InfraResult(h, "signal", signal.Address()).is_null() &&
           !ServiceResult(h, "127.0.0.1", 1).is_null() &&
           !ServiceResult(h, "127.0.0.1", 2).is_null() &&
           !ServiceResult(h, "localhost", 0).is_null() &&
           HasProblem(h, "infra_down:relay:" + plain);
  });
  ASSERT_EQ(health["configured"], true) << health.dump();
  EXPECT_EQ(InfraResult(health, "signal", signal.Address())["ok"], true) << health.dump();
  EXPECT_FALSE(InfraResult(health, "signal", signal.Address())["tls_expires_at"].is_null());
  EXPECT_EQ(InfraResult(health, "stun", stun.Address())["ok"], true);
  EXPECT_EQ(InfraResult(health, "relay", up)["status"], 101);
  EXPECT_EQ(InfraResult(health, "relay", wants)["ok"], true);
  json down = InfraResult(health, "relay", plain);
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["error"], "relay answered HTTP 200");
  EXPECT_EQ(InfraResult(health, "management", nb.URL())["ok"], true);
  EXPECT_EQ(ServiceResult(health, "127.0.0.1", 0)["ok"], true) << "HTTPS GET of the web service";
  EXPECT_EQ(ServiceResult(health, "127.0.0.1", 1)["ok"], false) << "TCP connect to a closed port";
  EXPECT_EQ(ServiceResult(health, "127.0.0.1", 2)["ok"], true) << "TCP connect to an open port";
  EXPECT_EQ(ServiceResult(health, "localhost", 0)["error"], "HTTP 503") << health.dump();
  EXPECT_EQ(health["overall"], "down");
  EXPECT_TRUE(HasProblem(health, "peer_offline_matched:p-self")) << health["problems"].dump();
  EXPECT_GE(relay_plain.Requests().size(), 2u);

  // Moving signal and STUN to dead endpoints brings them down as well.
  StunTestServer silent(StunTestServer::Mode::kShort);
  r = admin.Post("/api/v1/connectors/netbird",
                 json{{"endpoint", nb.URL()},
                      {"secret", kViewsToken},
                      {"signal", "127.0.0.1:" + std::to_string(closed)},
                      {"stun", "127.0.0.1:" + std::to_string(testing::FreePort())}}
                     .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  health = WaitFor(admin, "/api/v1/netbird/health", [&](const json& h) {
    json s = InfraResult(h, "signal", "127.0.0.1:" + std::to_string(closed));
    // The round prunes what left the plan once its checks are stored.
    return !s.is_null() && s["ok"] == false && InfraResult(h, "signal", signal.Address()).is_null();
  });
  EXPECT_EQ(InfraResult(health, "signal", "127.0.0.1:" + std::to_string(closed))["ok"], false)
      << health.dump();
  EXPECT_TRUE(InfraResult(health, "signal", signal.Address()).is_null()) << "pruned";

  // The mesh lists this machine with its own peer; the account shows the peer matched to it.
  json mesh = Body(admin.Get("/api/v1/netbird/mesh"));
  ASSERT_EQ(mesh["configured"], true) << mesh.dump();
  ASSERT_FALSE(mesh["machines"].empty());
  EXPECT_EQ(mesh["machines"][0]["host_id"], 1);
  EXPECT_EQ(mesh["machines"][0]["peer"]["id"], "p-self") << mesh["machines"][0].dump();
  EXPECT_EQ(mesh["counts"]["account_peers"], 2);
  EXPECT_EQ(mesh["connector"]["nodes"][0]["host_id"], 1);
  json account = Body(admin.Get("/api/v1/netbird"));
  EXPECT_EQ(account["peers"][0]["host_id"], 1) << account.dump();
  EXPECT_EQ(Body(admin.Get("/api/v1/netbird/hosts"))["hosts"]["1"]["state"], "offline");
  json state = Body(admin.Get("/api/v1/netbird/peer?host_id="));
  EXPECT_EQ(state["peer"]["id"], "p-self");
  EXPECT_EQ(Body(admin.Get("/api/v1/netbird/peer?host_id=1")), state);

  // Bad input.
  for (const char* bad : {"-1", "1.5", "web"}) {
    r = admin.Get(std::string("/api/v1/netbird/peer?host_id=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Body(r)["error"], "invalid host_id");
  }
  r = admin.Post("/api/v1/netbird/peer/check", R"({"host_id":424242})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "unknown_host");
  r = admin.Post("/api/v1/netbird/peer/check", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "invalid_request");

  // The agent falls silent; the check refreshes this machine's agent report first. The check
  // answers once, then refuses the same machine for ten seconds.
  std::ofstream(dir_.Join("netbird-agents.json")) << json{
      {"taken_at", FormatRFC3339(std::chrono::system_clock::now())},
      {"agents", json::array()}}.dump();
  r = admin.Post("/api/v1/netbird/peer/check", R"({"host_id":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  json check = Body(r);
  EXPECT_EQ(check["peer"]["id"], "p-self");
  ASSERT_EQ(check["dial"].size(), 3u);
  EXPECT_EQ(check["dial"][0]["port"], 22);
  // The machine keeps its peer while its agent is silent: the mesh address was last seen here.
  mesh = Body(admin.Get("/api/v1/netbird/mesh"));
  EXPECT_TRUE(mesh["machines"][0]["agents"].empty()) << mesh["machines"][0].dump();
  bool kept = false;
  for (const auto& row : mesh["peers_on_machines"]) {
    kept = kept || (row["id"] == "p-self" && row["host_id"] == 1);
  }
  EXPECT_TRUE(kept) << mesh["peers_on_machines"].dump();
  r = admin.Post("/api/v1/netbird/peer/check", R"({"host_id":1})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Body(r)["error"], "rate_limited");
  int wait = std::stoi(r.headers.at("retry-after"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 10);

  // A user sees the machine views but not the account nor the check.
  r = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = Body(r)["data"]["token"];
  Browser bob(port_, "192.0.2.3");
  r = bob.Post(
      "/api/v1/auth/register",
      R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" + token + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bob.Get("/api/v1/netbird").status, 403);
  EXPECT_EQ(bob.Post("/api/v1/netbird/peer/check", "{}").status, 403);
  for (const char* path : {"/api/v1/netbird/health", "/api/v1/netbird/mesh",
                           "/api/v1/netbird/hosts", "/api/v1/netbird/peer"}) {
    EXPECT_EQ(bob.Get(path).status, 200) << path;
  }
  Browser stranger(port_, "192.0.2.4");
  EXPECT_EQ(stranger.Get("/api/v1/netbird/health").status, 401);
}

}  // namespace
}  // namespace keldra
