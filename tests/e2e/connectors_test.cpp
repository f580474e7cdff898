// Hypervisor connectors end to end: keldra pointed at stand-in Proxmox VE APIs tests, creates,
// syncs, disables and deletes connectors through its API, and attaches one from its environment
// at start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "client.h"
#include "cluster_nodes.h"
#include "lib/db/database.h"
#include "testing/fake_proxmox.h"
#include "testing/ports.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;
using testing::FakeProxmox;
using testing::FakePVEGuest;
using testing::FakePVENode;

constexpr const char* kSecret = "fake-secret";

void Describe(FakeProxmox& fake, const std::string& cluster, const std::string& mac_prefix,
              const std::string& container_status = "running") {
  fake.SetClusterName(cluster);
  fake.SetNodes({{.name = "pve1",
                  .network = json::array({{{"iface", "vmbr0"},
                                           {"type", "bridge"},
                                           {"hwaddr", mac_prefix + ":00:01"},
                                           {"cidr", "10.9.0.2/24"},
                                           {"gateway", "10.9.0.1"}}}),
                  .status_doc = {{"pveversion", "pve-manager/8.2.4"}, {"uptime", 100}},
                  .rrd = json::array({{{"time", 1}, {"netin", 100.0}, {"netout", 50.0}}})}});
  fake.SetGuests({{.node = "pve1",
                   .vmid = 100,
                   .name = cluster + "-web",
                   .config = {{"net0", "virtio=" + mac_prefix + ":01:00"}, {"ostype", "l26"}}},
                  {.node = "pve1",
                   .kind = "lxc",
                   .vmid = 101,
                   .name = cluster + "-db",
                   .status = container_status,
                   .config = {{"net0", "name=eth0,hwaddr=" + mac_prefix + ":01:01"}}}});
}

std::string Form(const std::string& endpoint, const std::string& secret, bool skip = true) {
  return json{{"endpoint", endpoint},
              {"token_id", "root@pam!keldra"},
              {"secret", secret},
              {"skip_tls_verify", skip}}
      .dump();
}

class ConnectorsTest : public e2e::ServerFixture {
 protected:
  json Hosts(Browser& b) { return Body(b.Get("/api/v1/hosts"))["hosts"]; }
  json HostByExternal(Browser& b, const std::string& external_id) {
    for (const json& h : Hosts(b)) {
      if (h.value("external_id", "") == external_id) return h;
    }
    return nullptr;
  }
  // Waits until the predicate holds on the host list (the poller works in the background).
  bool WaitHosts(Browser& b, const std::function<bool(const json&)>& pred) {
    for (int i = 0; i < 150; ++i) {
      json hosts = Hosts(b);
      if (hosts.is_array() && pred(hosts)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  json Connector(Browser& b, std::uint64_t id) {
    auto r = b.Get("/api/v1/connectors");
    EXPECT_EQ(r.status, 200) << r.body;
    json body = Body(r);
    for (const json& c : body["configured"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  long long CPUSamples(std::uint64_t host_id) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return -1;
    long long n = 0, id = static_cast<long long>(host_id);
    (void)(*db)->With([&](db::Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*) FROM cpu_metrics WHERE host_id = :id", soci::use(id, "id"),
          soci::into(n);
      return Ok();
    });
    return n;
  }
};

TEST_F(ConnectorsTest, TestCreateSyncDisableAndDelete) {
  FakeProxmox lab, other;
  Describe(lab, "lab", "aa:01:00:00");
  Describe(other, "other", "aa:02:00:00");
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // Tests that fail, each with its answer.
  auto r = admin.Post("/api/v1/connectors/proxmox/test", Form(lab.HTTPSURL(), "wrong"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], "auth_failed");
  lab.SetFault(FakeProxmox::Fault::kNoPrivileges, "/cluster");
  r = admin.Post("/api/v1/connectors/proxmox/test", Form(lab.HTTPSURL(), kSecret));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(Body(r)["error"].get<std::string>().find("-role PVEAuditor"), std::string::npos);
  lab.SetFault(FakeProxmox::Fault::kNone);
  r = admin.Post("/api/v1/connectors/proxmox/test", Form("http://127.0.0.1:1", kSecret));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Body(r)["code"], "unreachable");
  EXPECT_EQ(r.body.find("refused"), std::string::npos)
      << "how it failed is for the log: " << r.body;
  // The instance's metadata service, however the address is written, is never dialled.
  for (const char* metadata : {"http://169.254.169.254", "http://2852039166", "http://0xa9fea9fe",
                               "http://[fd00:ec2::254]"}) {
    r = admin.Post("/api/v1/connectors/proxmox/test", Form(metadata, kSecret));
    EXPECT_EQ(r.status, 400) << metadata;
    EXPECT_EQ(Body(r)["code"], "address_not_allowed") << metadata;
  }
  // An error page is neither answered nor logged.
  lab.SetFault(FakeProxmox::Fault::kServerError);
  r = admin.Post("/api/v1/connectors/proxmox/test", Form(lab.HTTPSURL(), kSecret));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("xxxxxxxx"), std::string::npos) << r.body;
  lab.SetFault(FakeProxmox::Fault::kNone);
  r = admin.Post("/api/v1/connectors/proxmox/test", Form(lab.HTTPSURL(), kSecret, false));
  EXPECT_EQ(r.status, 502) << "the stand-in's certificate is trusted only when asked";
  r = admin.Post("/api/v1/connectors/proxmox/test", Form(lab.HTTPSURL(), kSecret));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["preview"]["fingerprint"], "cluster/lab");
  EXPECT_EQ(Body(r)["preview"]["guest_count"], 2);

  // Create both; the answers never carry the secret.
  r = admin.Post("/api/v1/connectors", Form(lab.HTTPSURL(), kSecret));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  EXPECT_FALSE(Body(r)["connector"].contains("secret_enc"));
  std::uint64_t lab_id = Body(r)["connector"]["id"];
  r = admin.Post("/api/v1/connectors", Form(other.HTTPURL(), kSecret));
  ASSERT_EQ(r.status, 200) << r.body;
  std::uint64_t other_id = Body(r)["connector"]["id"];

  // The create woke the poller: hypervisors and guests appear with their parents.
  ASSERT_TRUE(WaitHosts(admin, [](const json& hosts) {
    int linked = 0;
    for (const json& h : hosts) linked += h.contains("parent_mac");
    return linked == 4;
  })) << Hosts(admin).dump();
  json node = HostByExternal(admin, "proxmox:cluster/lab/pve1");
  ASSERT_TRUE(node.is_object());
  EXPECT_EQ(node["host_type"], "hypervisor");
  json web = HostByExternal(admin, "proxmox:cluster/lab/pve1/qemu/100");
  ASSERT_TRUE(web.is_object());
  EXPECT_EQ(web["parent_mac"], "aa:01:00:00:00:01");
  EXPECT_EQ(web["host_type"], "vm");
  EXPECT_GE(CPUSamples(web["id"]), 1);
  EXPECT_GE(CPUSamples(node["id"]), 1);
  EXPECT_EQ(Connector(admin, lab_id)["status"], "ok");
  EXPECT_EQ(Connector(admin, lab_id)["polled_by"].is_string(), true);

  // Disabling stops the polling; the next cycle marks it.
  r = admin.Do("PATCH", "/api/v1/connectors/" + std::to_string(other_id), R"({"enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["connector"]["enabled"], false);
  EXPECT_EQ(admin.Post("/api/v1/connectors/" + std::to_string(other_id) + "/sync", "").status, 202);
  for (int i = 0; i < 100 && Connector(admin, other_id)["status"] != "disabled"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Connector(admin, other_id)["status"], "disabled");

  // Deleting with its hosts takes exactly this connector's rows.
  r = admin.Do("DELETE", "/api/v1/connectors/" + std::to_string(lab_id) + "?remove_hosts=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["removed"], lab_id);
  EXPECT_TRUE(HostByExternal(admin, "proxmox:cluster/lab/pve1/qemu/100").is_null());
  EXPECT_TRUE(HostByExternal(admin, "proxmox:cluster/lab/pve1").is_null());
  EXPECT_TRUE(HostByExternal(admin, "proxmox:cluster/other/pve1/qemu/100").is_object());
  EXPECT_TRUE(Connector(admin, lab_id).is_null());

  auto result = Stop();
  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
  EXPECT_EQ(result.out.find(kSecret), std::string::npos);
  EXPECT_EQ(result.err.find("xxxxxxxx"), std::string::npos) << "an error page is never logged";
}

TEST_F(ConnectorsTest, AttachesTheHypervisorNamedInTheEnvironment) {
  FakeProxmox lab;
  Describe(lab, "lab", "aa:03:00:00", "stopped");
  Start(WithSecrets({{"KELDRA_TLS", "off"},
                     {"KELDRA_PROXMOX_URL", lab.HTTPSURL()},
                     {"KELDRA_PROXMOX_TOKEN_ID", "root@pam!keldra"},
                     {"KELDRA_PROXMOX_TOKEN_SECRET", kSecret},
                     {"KELDRA_PROXMOX_SKIP_TLS_VERIFY", "true"}}));
  ASSERT_TRUE(server_->WaitForOutput("proxmox auto-connect: connector created", 20s))
      << server_->ErrSoFar();
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  json configured = Body(admin.Get("/api/v1/connectors"))["configured"];
  ASSERT_EQ(configured.size(), 1u) << configured.dump();
  EXPECT_EQ(configured[0]["fingerprint"], "cluster/lab");
  EXPECT_EQ(configured[0]["skip_tls_verify"], true);
  EXPECT_TRUE(WaitHosts(admin, [](const json& hosts) { return hosts.size() == 4; }))
      << Hosts(admin).dump();
  // A guest that was never seen running has no time it was last seen, not the epoch.
  json stopped = HostByExternal(admin, "proxmox:cluster/lab/pve1/lxc/101");
  ASSERT_TRUE(stopped.is_object()) << Hosts(admin).dump();
  EXPECT_EQ(stopped["guest_status"], "stopped");
  ASSERT_TRUE(stopped.contains("last_seen")) << stopped.dump();
  EXPECT_TRUE(stopped["last_seen"].is_null()) << stopped.dump();
  EXPECT_TRUE(HostByExternal(admin, "proxmox:cluster/lab/pve1/qemu/100")["last_seen"].is_string());
  json health = Body(admin.Get("/api/v1/health?host_id=" + std::to_string(stopped.value("id", 0))));
  EXPECT_EQ(health["status"], "offline");
  EXPECT_FALSE(health.contains("last_seen")) << health.dump();
  auto result = Stop();
  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
  EXPECT_NE(result.err.find("certificate verification is off"), std::string::npos);
}

// A leads cluster c1 from its settings; B, started with the variables given, joins it with a
// token through its setup endpoint, and the administrator's session works on both.
class ConnectorsClusterTest : public ::testing::Test {
 protected:
  void FormCluster(const std::map<std::string, std::string>& b_env) {
    auto a_env = e2e::LeaderSettings("a", "conn-a-access-secret-0123456789abcdef",
                                     "conn-a-refresh-secret-0123456789abcdef");
    a_env["METRICS_INTERVAL"] = "1s";
    a_.Start(a_env);
    admin_ = Browser(a_.port);
    ASSERT_EQ(e2e::SignUpAdmin(admin_), 200);
    const std::string token =
        Body(admin_.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
    ASSERT_FALSE(token.empty());
    b_.Start(b_env);
    auto joined = e2e::JoinThroughSetup(b_, a_, token, "b");
    ASSERT_EQ(joined.status, 200) << joined.body << b_.proc->ErrSoFar();
    on_b_ = Browser(b_.port);
    on_b_.SetCookie("access_token", admin_.Cookie("access_token"));
    ASSERT_TRUE(e2e::Eventually([&] { return on_b_.Get("/api/v1/connectors").status == 200; }, 60s))
        << b_.proc->ErrSoFar();
  }

  e2e::Node a_, b_;
  Browser admin_{0};
  Browser on_b_{0};
};

// A connector added, changed and removed through a follower: the follower sends each write to
// the leader and answers from its own table, which holds the write by then.
TEST_F(ConnectorsClusterTest, AConnectorAddedOnAFollowerIsAnsweredWithItsRow) {
  FakeProxmox lab;
  Describe(lab, "lab", "aa:04:00:00");
  ASSERT_NO_FATAL_FAILURE(FormCluster({}));
  Browser& on_b = on_b_;
  e2e::Node& b = b_;

  auto r = on_b.Post("/api/v1/connectors", Form(lab.HTTPSURL(), kSecret));
  ASSERT_EQ(r.status, 200) << r.body << b.proc->ErrSoFar();
  EXPECT_EQ(Body(r)["connector"]["fingerprint"], "cluster/lab");
  const std::uint64_t id = Body(r)["connector"]["id"];
  r = on_b.Do("PATCH", "/api/v1/connectors/" + std::to_string(id), R"({"enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["connector"]["enabled"], false);
  r = on_b.Do("DELETE", "/api/v1/connectors/" + std::to_string(id));
  EXPECT_EQ(r.status, 200) << r.body;
  r = on_b.Do("DELETE", "/api/v1/connectors/" + std::to_string(id));
  EXPECT_EQ(r.status, 404) << "gone on the follower as soon as the removal was answered";
}

// A connector pinned to a follower is polled there alone: every node's owner rule names the
// follower while its metric batches arrive, and the leader, which does not poll it, shows the
// status the follower reports.
TEST_F(ConnectorsClusterTest, APinnedConnectorIsPolledByItsNodeAndEveryNodeShowsItsStatus) {
  FakeProxmox lab;
  Describe(lab, "lab", "aa:05:00:00");
  // B is another machine to A, so that A takes B's batches for B's and not for its own.
  testing::TempDir b_etc;
  auto b_env = e2e::OtherMachine(b_etc, "52:54:00:3a:7c:05", "conn-b");
  b_env["METRICS_INTERVAL"] = "1s";
  ASSERT_NO_FATAL_FAILURE(FormCluster(b_env));
  Browser& admin = admin_;
  Browser& on_b = on_b_;
  e2e::Node& a = a_;
  e2e::Node& b = b_;

  auto r = admin.Post("/api/v1/connectors", Form(lab.HTTPSURL(), kSecret));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = std::to_string(Body(r)["connector"]["id"].get<std::uint64_t>());
  r = admin.Do("PATCH", "/api/v1/connectors/" + id, R"({"poller_node":"b"})");
  ASSERT_EQ(r.status, 200) << r.body;

  // The connector as a node's list shows it.
  auto seen_on = [&](Browser& node) -> json {
    json body = Body(node.Get("/api/v1/connectors"));
    for (const json& c : body.value("configured", json::array())) {
      if (c.value("fingerprint", "") == "cluster/lab") return c;
    }
    return json::object();
  };
  auto polled_by_b_with_status = [&](Browser& node) {
    json c = seen_on(node);
    return c.value("polled_by", "") == "b" && c.value("status", "") == "ok" &&
           !c["last_sync_at"].is_null();
  };
  EXPECT_TRUE(e2e::Eventually([&] { return polled_by_b_with_status(on_b); }, 90s))
      << seen_on(on_b).dump() << b.proc->ErrSoFar();
  EXPECT_TRUE(e2e::Eventually([&] { return polled_by_b_with_status(admin); }, 90s))
      << seen_on(admin).dump() << a.proc->ErrSoFar();
  // The gate sends an unchanged status once a minute, a changed one at once.
  EXPECT_TRUE(e2e::Eventually(
      [&] { return seen_on(admin)["last_sync_at"] == seen_on(on_b)["last_sync_at"]; }, 90s))
      << "the leader shows the follower's sync, not one of its own: " << seen_on(admin).dump()
      << " " << seen_on(on_b).dump();
}

}  // namespace
}  // namespace keldra
