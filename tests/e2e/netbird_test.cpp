// NetBird end to end: keldra pointed at a stand-in NetBird management API connects the account,
// refuses a second one, polls and stores the account, and matches its peers to this machine and
// to the machines a hypervisor connector brought in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "client.h"
#include "lib/db/database.h"
#include "testing/fake_netbird.h"
#include "testing/fake_proxmox.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;
using testing::FakeNetBird;
using testing::FakeProxmox;

constexpr const char* kToken = "nbp_e2e_secret_token";

class NetBirdTest : public e2e::ServerFixture {
 protected:
  json Hosts(Browser& b) { return Body(b.Get("/api/v1/hosts"))["hosts"]; }
  json WaitHost(Browser& b, const std::function<bool(const json&)>& pred) {
    for (int i = 0; i < 150; ++i) {
      json hosts = Hosts(b);
      if (hosts.is_array()) {
        for (const json& h : hosts) {
          if (pred(h)) return h;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }
  long long Count(const std::string& sql) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return -1;
    long long n = -1;
    (void)(*db)->With([&](db::Session& s) -> Status {
      s.Sql() << sql, soci::into(n);
      return Ok();
    });
    return n;
  }
  // The stored snapshot of the connector, or empty while there is none.
  std::string StoredSnapshot(const std::string& fingerprint) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return "";
    std::string data;
    (void)(*db)->With([&](db::Session& s) -> Status {
      soci::indicator ind;
      s.Sql() << "SELECT data FROM netbird_snapshots WHERE connector = :c",
          soci::use(fingerprint, "c"), soci::into(data, ind);
      return Ok();
    });
    return data;
  }
};

TEST_F(NetBirdTest, ConnectsOneAccountPollsItAndMatchesPeers) {
  FakeProxmox lab;
  lab.SetClusterName("lab");
  lab.SetNodes({{.name = "pve1"}});
  lab.SetGuests({{.node = "pve1",
                  .vmid = 100,
                  .name = "lab-web",
                  .config = {{"net0", "virtio=aa:05:00:00:01:00"}, {"ostype", "l26"}}}});
  FakeNetBird nb(kToken), other(kToken);
  // The deployment controller's view of this machine's NetBird agent: it holds the mesh address
  // of the peer "this-node".
  std::ofstream(dir_.Join("netbird-agents.json")) << e2e::ManagedNetBirdAgent(nb.URL()).dump();
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"KELDRA_NETBIRD_POLL_INTERVAL", "2s"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // A guest of the hypervisor becomes a host of its own.
  auto r = admin.Post("/api/v1/connectors", json{{"endpoint", lab.HTTPSURL()},
                                                 {"token_id", "root@pam!keldra"},
                                                 {"secret", "fake-secret"},
                                                 {"skip_tls_verify", true}}
                                                .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json guest = WaitHost(admin, [](const json& h) {
    return h.value("external_id", "") == "proxmox:cluster/lab/pve1/qemu/100";
  });
  ASSERT_TRUE(guest.is_object()) << Hosts(admin).dump();
  json self = WaitHost(admin, [](const json& h) { return h.value("id", 0) == 1; });
  ASSERT_TRUE(self.is_object()) << Hosts(admin).dump();

  nb.SetPeers({{.id = "p-self", .name = "this-node", .hostname = self["name"], .ip = "100.64.0.1"},
               {.id = "p-web",
                .name = "web",
                .hostname = "web",
                .ip = "100.64.0.2",
                .connected = false,
                .network_addresses = {{{"mac", "AA:05:00:00:01:00"}, {"net_ip", "10.9.0.5/24"}}}},
               {.id = "p-phone", .name = "phone", .ip = "100.64.0.3"}});

  // Bad input first, each with its answer.
  const std::string url = nb.URL();
  r = admin.Post("/api/v1/connectors/netbird/test", json{{"endpoint", url}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["detail"], "secret is required");
  // Credentials in the URL are refused before anything dials it, and never quoted back.
  FakeNetBird lure(kToken);
  const std::string with_password =
      "http://admin:pw-in-url@" + lure.URL().substr(std::string("http://").size()) + "/";
  const std::string refused[] = {"ftp://nb.example", with_password,
                                 "ftp://admin:pw-in-url@nb.example", "admin:pw-in-url@nb"};
  for (const std::string& endpoint : refused) {
    for (const char* path : {"/api/v1/connectors/netbird/test", "/api/v1/connectors/netbird"}) {
      r = admin.Post(path, json{{"endpoint", endpoint}, {"secret", kToken}}.dump());
      EXPECT_EQ(r.status, 400) << endpoint << " " << path << ": " << r.body;
      EXPECT_EQ(Body(r)["code"], "validation_error") << endpoint << " " << path;
      EXPECT_EQ(r.body.find("pw-in-url"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(lure.Requests().empty()) << "a refused URL was dialled";
  r = admin.Post("/api/v1/connectors/netbird/test",
                 json{{"endpoint", url}, {"secret", "nbp_wrong"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], "auth_failed");

  // A management server that fails once is read on the retry.
  nb.FailNext("GET", "/peers", 503, 1);
  r = admin.Post("/api/v1/connectors/netbird",
                 json{{"endpoint", url + "/api/"}, {"secret", kToken}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  json body = Body(r);
  const std::string fingerprint = "netbird/" + url.substr(std::string("http://").size());
  EXPECT_EQ(body["connector"]["fingerprint"], fingerprint);
  EXPECT_EQ(body["connector"]["endpoint"], url);
  EXPECT_EQ(body["preview"]["peers"], 3);
  EXPECT_EQ(body["preview"]["peers_online"], 2);
  json matched = body["preview"]["matched_hosts"];
  ASSERT_EQ(matched.size(), 2u) << matched.dump();
  EXPECT_EQ(matched[0]["host_id"], 1);
  EXPECT_EQ(matched[0]["peer_name"], "this-node");
  EXPECT_EQ(matched[0]["by"], "agent") << "the agent on this machine holds the peer's address";
  EXPECT_EQ(matched[1]["host_id"], guest["id"]);
  EXPECT_EQ(matched[1]["by"], "mac");

  // The same server again updates the row; another server is refused.
  r = admin.Post("/api/v1/connectors/netbird", json{{"endpoint", url}, {"secret", kToken}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  r = admin.Post("/api/v1/connectors/netbird",
                 json{{"endpoint", other.URL()}, {"secret", kToken}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r)["code"], "already_configured");
  EXPECT_TRUE(other.Requests().empty()) << "refused before the second account is read";

  // The poller reads the account and stores it.
  std::string stored;
  for (int i = 0; i < 150 && stored.empty(); ++i) {
    stored = StoredSnapshot(fingerprint);
    if (stored.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM netbird_agents WHERE host_id = 1"), 1);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM netbird_peer_homes WHERE ip = '100.64.0.1' AND host_id = 1"), 1);
  json snap = json::parse(stored);
  EXPECT_EQ(snap["connector"], fingerprint);
  EXPECT_EQ(snap["peers"].size(), 3u);
  EXPECT_EQ(snap["peers"][1]["macs"], json::array({"aa:05:00:00:01:00"}));
  bool ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    json configured = Body(admin.Get("/api/v1/connectors"))["configured"];
    for (const json& c : configured) {
      ok = ok || (c["type"] == "netbird" && c["status"] == "ok");
    }
    if (!ok) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ok) << Body(admin.Get("/api/v1/connectors")).dump();
  for (const auto& auth : nb.Authorizations()) {
    if (auth != "Token nbp_wrong") {
      EXPECT_EQ(auth, std::string("Token ") + kToken);
    }
  }

  auto result = Stop();
  EXPECT_EQ(result.err.find(kToken), std::string::npos);
  EXPECT_EQ(result.out.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace keldra
