// Two clusters of real keldra processes joined by the bridge: a hub and a site that ships its
// entries to it and pulls the hub's shared state back.
#include <algorithm>
#include <thread>

#include "client.h"
#include "cluster/bridge/envelope.h"
#include "cluster/bridge/signing.h"
#include "cluster_nodes.h"
#include "fleet.h"
#include "testing/ports.h"

namespace keldra::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kBridgeSecret = "federation-shared-secret-0123456789";

// One single-node cluster; its HTTP port stays the same across restarts, so that the other
// cluster's settings keep naming it.
struct OneNodeCluster : Node {
  std::map<std::string, std::string> env;

  OneNodeCluster(const std::string& id, std::map<std::string, std::string> extra) {
    port = testing::FreePort();
    raft_port = testing::FreePort();
    env = {{"KELDRA_DATA_DIR", dir.Path()},
           {"ADDR", "127.0.0.1:" + std::to_string(port)},
           {"KELDRA_TLS", "off"},
           {"JWT_SECRET", id + "-access-secret-0123456789abcdef"},
           {"REFRESH_SECRET", id + "-refresh-secret-0123456789abcdef"},
           {"RAFT_ENABLED", "true"},
           {"RAFT_CLUSTER_ID", id},
           {"RAFT_NODE_ID", id + "-1"},
           {"RAFT_BIND_ADDR", RaftAddr()},
           {"RAFT_BOOTSTRAP", "true"},
           {"RAFT_ADVERTISE_PUBLIC_URL", URL()}};
    for (auto& [k, v] : extra) env[k] = v;
  }
  // Starts (or starts again) on the same ports and waits until the node leads its cluster.
  void Start() {
    testing::ProcessOptions options;
    options.env = env;
    options.working_dir = dir.Path();
    proc = std::make_unique<testing::Process>(testing::KeldraBinary(), options);
    ASSERT_TRUE(proc->WaitForOutput("Starting server", 30s)) << proc->ErrSoFar();
    for (int i = 0; i < 400; ++i) {
      if (!Call("GET", "/api/v1/raft/ping").Header("x-raft-leader-id").empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the node never led its cluster\n" << proc->ErrSoFar();
  }
};

// The first account of a fresh cluster; the status of the answer.
int Register(Browser& b, const std::string& email, const std::string& password) {
  return b.Post("/api/v1/auth/register", json{{"email", email}, {"password", password}}.dump())
      .status;
}

bool ListsUser(Browser& admin, const std::string& email) {
  auto r = admin.Get("/api/v1/users");
  if (r.status != 200) return false;
  return r.body.find("\"" + email + "\"") != std::string::npos;
}

// A batch as a site's sender would post it.
Reply PostBatch(OneNodeCluster& hub, const std::string& site,
                const std::vector<cluster::bridge::Envelope>& entries) {
  std::string body = cluster::bridge::EncodeBatch(entries);
  auto ts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return hub.Call("POST", "/api/v1/raft/bridge/replicate", body,
                  {{"X-Bridge-Timestamp", std::to_string(ts)},
                   {"X-Bridge-Signature", cluster::bridge::Sign(kBridgeSecret, ts, site, body)},
                   {"X-Bridge-Cluster-ID", site},
                   {"X-Bridge-Node-ID", "test"}});
}

// Signs in, trying again every few seconds (sign-ins are rate-limited) while the account or its
// password has not arrived yet.
int SignInWithin(int port, const std::string& body, int tries) {
  int last = 0;
  for (int i = 0; i < tries && last != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(5s);
    Browser b(port);
    last = b.Post("/api/v1/auth/login", body).status;
  }
  return last;
}

TEST(FederationE2ETest, ASiteAndItsHubShareAccountsAndCatchUpAfterAnOutage) {
  OneNodeCluster hub("hub", {{"RAFT_BRIDGE_ENABLED", "true"},
                             {"RAFT_BRIDGE_MODE", "hub"},
                             {"RAFT_BRIDGE_SHARED_SECRET", std::string(kBridgeSecret)}});
  hub.Start();
  Browser hub_admin(hub.port);
  ASSERT_EQ(Register(hub_admin, "hub-admin@example.com", "hubpass123"), 200);

  OneNodeCluster site("site", {});
  site.Start();
  Browser site_admin(site.port);
  ASSERT_EQ(Register(site_admin, "site-admin@example.com", "sitepass123"), 200);
  auto not_receiving = site.Call("POST", "/api/v1/raft/bridge/replicate", "{}");
  EXPECT_EQ(not_receiving.status, 404);
  EXPECT_EQ(Body(not_receiving)["error"], "bridge receiving is not enabled on this node");
  EXPECT_EQ(Body(site.Call("POST", "/api/v1/raft/bridge/sync", "{}"))["error"],
            "this node is not a hub");

  // The administrator turns the site's uplink on; bad settings are refused first.
  auto refused = site_admin.Post("/api/v1/raft/bridge", R"({"shared_secret":"x","mode":"push"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["error"],
            "hub URL is required in this mode — the sender ships to the remote seed URLs");
  refused = site_admin.Post(
      "/api/v1/raft/bridge",
      R"({"shared_secret":"x","mode":"push","remote_seeds":["file:///etc/passwd"]})");
  EXPECT_EQ(refused.status, 400);
  json uplink = {
      {"shared_secret", kBridgeSecret}, {"mode", "push"}, {"remote_seeds", {hub.URL() + "/"}}};
  auto saved = site_admin.Post("/api/v1/raft/bridge", uplink.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto shown = Body(site_admin.Get("/api/v1/raft/bridge"));
  EXPECT_EQ(shown["mode"], "push");
  EXPECT_EQ(shown["shared_secret"], "********6789") << "a GET never shows the secret";

  // The site's account reaches the hub, and the hub's reaches the site.
  ASSERT_TRUE(Eventually([&] { return ListsUser(hub_admin, "site-admin@example.com"); }, 90s))
      << site.proc->ErrSoFar();
  Browser visitor(hub.port);
  EXPECT_EQ(visitor
                .Post("/api/v1/auth/login",
                      R"({"email":"site-admin@example.com","password":"sitepass123"})")
                .status,
            200);
  ASSERT_TRUE(Eventually([&] { return ListsUser(site_admin, "hub-admin@example.com"); }, 60s));
  auto status = Body(hub_admin.Get("/api/v1/federation/status"));
  EXPECT_EQ(status["role"], "hub");
  EXPECT_NE(status.value("global_head", 0ull), 0ull);
  // The site's own records (here its node in the peer catalog) are kept in the hub's mirror.
  EXPECT_TRUE(Eventually(
      [&] {
        auto mirror = Body(hub_admin.Get("/api/v1/federation/mirror?kind=node"));
        for (const auto& r : mirror.value("records", json::array())) {
          if (r.value("site_id", "") == "site" && r["payload"].value("node_id", "") == "site-1") {
            return true;
          }
        }
        return false;
      },
      60s));
  EXPECT_EQ(Body(hub_admin.Get("/api/v1/federation/status"))["sites"], json::array({"site"}));
  // A hub only receives; a site ships and has measured its hub.
  auto hub_raft = Body(hub_admin.Get("/api/v1/raft/status"));
  EXPECT_EQ(hub_raft["bridge"]["mode"], "receive");
  EXPECT_TRUE(hub_raft["bridge"]["receiving"]);
  EXPECT_FALSE(hub_raft["bridge"].contains("sender"));
  EXPECT_TRUE(hub_raft["bridge_samples"].is_null());
  auto site_raft = Body(site_admin.Get("/api/v1/raft/status"));
  EXPECT_EQ(site_raft["status"]["bridge_enabled"], true) << "switched on at run time, it runs";
  EXPECT_EQ(hub_raft["status"]["bridge_enabled"], true);
  EXPECT_FALSE(site_raft["bridge"]["receiving"]);
  EXPECT_TRUE(site_raft["bridge"]["sender"]["uplink_only"]);
  EXPECT_GT(site_raft["bridge"]["sender"].value("shipped_total", 0), 0);
  ASSERT_EQ(site_raft["bridge_samples"].size(), 1u);
  EXPECT_EQ(site_raft["bridge_samples"][0]["cluster_id"], "hub");
  status = Body(site_admin.Get("/api/v1/federation/status"));
  EXPECT_EQ(status["role"], "spoke");
  EXPECT_NE(status["pull"].value("cursor", 0ull), 0ull);
  // The site trusts the key the hub signs node tokens with, as the hub first showed it.
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = Body(site_admin.Get("/api/v1/federation/status"));
        return s.contains("hub_sites") && s["hub_sites"] == json::array({"hub"});
      },
      90s));

  // A batch sent twice is applied once.
  cluster::bridge::Envelope replayed{
      .OriginIndex = 900'001,
      .OriginClusterID = "site",
      .Timestamp = std::chrono::system_clock::now(),
      .Type = 46,  // a passkey
      .Payload = R"({"credential_id":"cred-1","user_email":"site-admin@example.com",)"
                 R"("user_handle":"h","credential":"{}","name":"key"})"};
  auto first = PostBatch(hub, "site", {replayed});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Body(first)["applied"], 1);
  auto again = PostBatch(hub, "site", {replayed});
  EXPECT_EQ(Body(again), json::parse(R"({"applied":0,"deduped":1,"skipped":0})"));
  EXPECT_EQ(Body(PostBatch(hub, "hub", {replayed}))["error"].get<std::string>().substr(0, 27),
            "sender cluster id \"hub\" equ");

  // While the hub is down the site changes its password; the hub learns it once it is back.
  ASSERT_EQ(hub.proc->Stop().status, 0);
  ASSERT_EQ(site_admin
                .Post("/api/v1/users/me/password",
                      R"({"current_password":"sitepass123","new_password":"sitepass456"})")
                .status,
            200);
  std::this_thread::sleep_for(3s);
  hub.Start();
  EXPECT_EQ(
      SignInWithin(hub.port, R"({"email":"site-admin@example.com","password":"sitepass456"})", 30),
      200)
      << site.proc->ErrSoFar();
}

// The site's machine in the hub's fleet: its row comes over the bridge, its samples through the
// metric stream's posts to the hub. The site runs as another machine, since a machine the hub
// takes for itself is never another cluster's host.
TEST(FederationE2ETest, ASitesMachineAppearsInItsHubsFleetWithItsSamples) {
  const std::map<std::string, std::string> collecting = {{"METRICS_INTERVAL", "1s"},
                                                         {"METRICS_PERSIST_INTERVAL", "1s"}};
  std::map<std::string, std::string> hub_env = {
      {"RAFT_BRIDGE_ENABLED", "true"},
      {"RAFT_BRIDGE_MODE", "hub"},
      {"RAFT_BRIDGE_SHARED_SECRET", std::string(kBridgeSecret)}};
  hub_env.insert(collecting.begin(), collecting.end());
  OneNodeCluster hub("hub", hub_env);
  hub.Start();
  Browser hub_admin(hub.port);
  ASSERT_EQ(Register(hub_admin, "hub-admin@example.com", "hubpass123"), 200);

  constexpr std::string_view kSiteMAC = "52:54:00:3a:7c:02";
  testing::TempDir site_etc;
  std::map<std::string, std::string> site_env = OtherMachine(site_etc, kSiteMAC, "site-box");
  site_env.insert(collecting.begin(), collecting.end());
  site_env.insert({{"RAFT_BRIDGE_ENABLED", "true"},
                   {"RAFT_BRIDGE_MODE", "push"},
                   {"RAFT_BRIDGE_SHARED_SECRET", std::string(kBridgeSecret)}});
  OneNodeCluster site("site", site_env);
  site.env["RAFT_BRIDGE_REMOTE_SEEDS"] = hub.URL();
  site.Start();
  Browser site_admin(site.port);
  ASSERT_EQ(Register(site_admin, "site-admin@example.com", "sitepass123"), 200);

  auto hosts_on = [](Browser& b) {
    return Body(b.Get("/api/v1/hosts")).value("hosts", json::array());
  };
  auto find = [](const json& hosts, std::string_view mac) -> json {
    for (const auto& h : hosts) {
      if (h.value("mac_address", "") == mac) return h;
    }
    return json();
  };
  // The site knows its own machine by the address it was given.
  ASSERT_TRUE(Eventually([&] { return !find(hosts_on(site_admin), kSiteMAC).is_null(); }, 60s))
      << hosts_on(site_admin).dump() << site.proc->ErrSoFar();

  auto site_on_hub = [&] { return find(hosts_on(hub_admin), kSiteMAC); };
  std::string first_seen;
  ASSERT_TRUE(Eventually(
      [&] {
        json h = site_on_hub();
        if (h.is_null()) return false;
        first_seen = h.value("last_seen", "");
        return !first_seen.empty() && !first_seen.starts_with("0001") &&
               !first_seen.starts_with("1970");
      },
      90s))
      << "hub: " << hosts_on(hub_admin).dump() << "\nsite: " << hosts_on(site_admin).dump() << "\n"
      << hub.proc->ErrSoFar();
  json machine = site_on_hub();
  EXPECT_EQ(machine.value("name", ""), "site-box");
  const std::uint64_t id = machine.value("id", 0ull);
  ASSERT_GT(id, 1u) << "the site's machine is a row of its own, not the hub's machine";
  EXPECT_TRUE(Eventually([&] { return site_on_hub().value("last_seen", "") > first_seen; }, 40s))
      << "the last-seen time moves on while the site collects";
  EXPECT_TRUE(Eventually(
      [&] {
        json cpu = Body(hub_admin.Get("/api/v1/cpu?hours=1&host_id=" + std::to_string(id)));
        return cpu.value("history", json::array()).size() >= 2;
      },
      40s))
      << hub_admin.Get("/api/v1/cpu?hours=1&host_id=" + std::to_string(id)).body
      << hub.proc->ErrSoFar();
  // The hub's own machine is still its own: one row for it, and the site's is another.
  json hub_hosts = hosts_on(hub_admin);
  EXPECT_EQ(std::count_if(hub_hosts.begin(), hub_hosts.end(),
                          [](const json& h) { return h.value("id", 0ull) == 1u; }),
            1);
}

// A node joining a site takes the site's uplink to its hub in the join itself, and keeps it in
// its settings file; an uplink that the request brings is used instead, when it is sound.
TEST(FederationE2ETest, ANodeJoiningASiteTakesItsUplinkInTheJoin) {
  const std::string hub_url = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  OneNodeCluster site("site", {{"RAFT_BRIDGE_ENABLED", "true"},
                               {"RAFT_BRIDGE_MODE", "push"},
                               {"RAFT_BRIDGE_SHARED_SECRET", std::string(kBridgeSecret)},
                               {"RAFT_BRIDGE_REMOTE_SEEDS", hub_url}});
  site.Start();
  Browser admin(site.port);
  ASSERT_EQ(Register(admin, "site-admin@example.com", "sitepass123"), 200);

  struct Case {
    std::string name;
    json uplink;  // what the join request brings of its own
    std::string log_line;
    std::string seeds_line;  // expected in the joined node's settings file, or none
  };
  const std::vector<Case> cases = {
      {"site-2", json::object(),
       "join: enabled cross-cluster uplink from leader config — this node now ships its own "
       "metrics to the hub",
       "RAFT_BRIDGE_REMOTE_SEEDS=" + hub_url},
      {"site-3",
       {{"bridge_shared_secret", "another-secret-0123456789"},
        {"bridge_remote_seeds", {"http://127.0.0.1:9/other-hub"}}},
       "join: enabled cross-cluster uplink",
       "RAFT_BRIDGE_REMOTE_SEEDS=http://127.0.0.1:9/other-hub"},
      {"site-4",
       {{"bridge_shared_secret", "another-secret-0123456789"},
        {"bridge_remote_seeds", {"file:///etc/passwd"}}},
       "join: applying leader bridge uplink failed",
       ""},
  };
  std::vector<std::unique_ptr<Node>> joined;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = Body(admin.Post("/api/v1/raft/join-token", "{}")).value("token", "");
    ASSERT_FALSE(token.empty());
    auto& node = *joined.emplace_back(std::make_unique<Node>());
    node.Start({});
    json request = {{"peer_url", site.URL()},
                    {"token", token},
                    {"node_id", c.name},
                    {"bind_addr", node.RaftAddr()},
                    {"advertise_addr", node.RaftAddr()},
                    {"advertise_url", node.URL()}};
    request.update(c.uplink);
    auto r = node.Call("POST", "/api/v1/setup/join-raft-cluster", request.dump());
    ASSERT_EQ(r.status, 200) << r.body << node.proc->ErrSoFar();
    // The member's answer names its uplink; the joining node passes it on without the secret.
    json bridge = Body(r)["data"]["peer_response"]["bridge"];
    EXPECT_EQ(bridge["enabled"], true);
    EXPECT_EQ(bridge["remote_seeds"], json::array({hub_url}));
    EXPECT_FALSE(bridge.contains("shared_secret")) << r.body;
    EXPECT_EQ(r.body.find(kBridgeSecret), std::string::npos);

    EXPECT_TRUE(node.proc->WaitForOutput(c.log_line, 10s)) << node.proc->ErrSoFar();
    const std::string env = ReadFile(node.dir.Join(".env"));
    if (c.seeds_line.empty()) {
      EXPECT_EQ(env.find("RAFT_BRIDGE_"), std::string::npos) << env;
    } else {
      EXPECT_NE(env.find(c.seeds_line + "\n"), std::string::npos) << env;
      EXPECT_NE(env.find("RAFT_BRIDGE_MODE=push\n"), std::string::npos) << env;
      const std::string secret = c.uplink.value("bridge_shared_secret", std::string(kBridgeSecret));
      EXPECT_NE(env.find("RAFT_BRIDGE_SHARED_SECRET=" + secret + "\n"), std::string::npos) << env;
      EXPECT_NE(env.find("RAFT_BRIDGE_ENABLED=true\n"), std::string::npos) << env;
    }
  }
}

TEST(FederationE2ETest, APairOfClustersShipsBothWays) {
  std::map<std::string, std::string> pair = {
      {"RAFT_BRIDGE_ENABLED", "true"},
      {"RAFT_BRIDGE_MODE", "both"},
      {"RAFT_BRIDGE_SHARED_SECRET", std::string(kBridgeSecret)}};
  OneNodeCluster east("east", pair);
  OneNodeCluster west("west", pair);
  east.env["RAFT_BRIDGE_REMOTE_SEEDS"] = west.URL();
  west.env["RAFT_BRIDGE_REMOTE_SEEDS"] = east.URL();
  east.Start();
  west.Start();

  Browser admin(east.port);
  ASSERT_EQ(Register(admin, "admin@example.com", "eastpass123"), 200);
  EXPECT_EQ(
      SignInWithin(west.port, R"({"email":"admin@example.com","password":"eastpass123"})", 24), 200)
      << east.proc->ErrSoFar();

  Browser on_west(west.port);
  ASSERT_EQ(
      on_west
          .Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"eastpass123"})")
          .status,
      200);
  ASSERT_EQ(on_west
                .Post("/api/v1/users/me/password",
                      R"({"current_password":"eastpass123","new_password":"westpass456"})")
                .status,
            200);
  EXPECT_EQ(
      SignInWithin(east.port, R"({"email":"admin@example.com","password":"westpass456"})", 24), 200)
      << west.proc->ErrSoFar();
  // A changed password ends the sessions it was changed in.
  Browser again(west.port);
  ASSERT_EQ(
      again.Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"westpass456"})")
          .status,
      200);
  EXPECT_EQ(Body(again.Get("/api/v1/federation/status"))["role"], "pair");
}

// Signs in on machine i with this password, trying again every few seconds (sign-ins are
// rate-limited) while it is refused; whether it was taken within the limit.
bool SignsInWithin(Fleet& f, std::size_t i, const std::string& password,
                   std::chrono::seconds limit) {
  const std::string creds = json{{"email", Fleet::kAdminEmail}, {"password", password}}.dump();
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    Browser b = f.BrowserFor(i);
    if (b.Post("/api/v1/auth/login", creds).status == 200) return true;
    std::this_thread::sleep_for(5s);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

Browser SignedInWith(Fleet& f, std::size_t i, const std::string& password) {
  Browser b = f.BrowserFor(i);
  const std::string creds = json{{"email", Fleet::kAdminEmail}, {"password", password}}.dump();
  Within(60s, [&] { return b.Post("/api/v1/auth/login", creds).status == 200; });
  return b;
}

// The leader's id as the node behind this browser sees it; empty while it knows none.
std::string LeaderSeenBy(Browser& admin) {
  return Object(admin.Get("/api/v1/raft/status"))
      .value("status", json::object())
      .value("leader_id", "");
}

// A hub of three machines and a site of one. The administrator sets the hub up once, on the
// Federation page of the node that leads; every node of the hub then receives, the status of
// any node tells so, and when that node is lost the site goes on shipping to the new leader
// and pulling from the hub in both directions.
TEST(FederationE2ETest, AHubKeepsReceivingAcrossAChangeOfItsLeader) {
  if (std::string why = Fleet::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Fleet f(4, "f");
  for (std::size_t i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(f.Start(i));
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({0, 1, 2}));
  ASSERT_NO_FATAL_FAILURE(f.FormCluster({3}));
  const std::string password = Fleet::kAdminPassword;

  std::string leader;
  Browser first = f.SignedIn(0);
  ASSERT_TRUE(Within(60s, [&] { return !(leader = LeaderSeenBy(first)).empty(); }));
  std::size_t lead = 0;
  while (leader != f[lead].name && !leader.starts_with(f[lead].name + "-")) ++lead;
  ASSERT_LT(lead, 3u) << leader;
  Browser hub_admin = f.SignedIn(lead);
  Reply saved = hub_admin.Post(
      "/api/v1/raft/bridge",
      json{{"shared_secret", std::string(kBridgeSecret)}, {"mode", "receive"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  // Every node of the hub receives, as the status on a node other than the one used tells.
  const std::size_t other = lead == 0 ? 1 : 0;
  Browser other_admin = f.SignedIn(other);
  json status;
  ASSERT_TRUE(Within(90s,
                     [&] {
                       status = Object(other_admin.Get("/api/v1/federation/status"));
                       auto nodes = status.value("receivers", json::array());
                       if (status.value("role", "") != "hub" || nodes.size() != 3) return false;
                       int leading = 0;
                       for (const auto& n : nodes) {
                         if (!n.value("receiving", false)) return false;
                         leading += n.value("leader", false);
                       }
                       return leading == 1;
                     }))
      << status.dump() << f.Logs();
  auto shown = Object(other_admin.Get("/api/v1/raft/bridge"));
  EXPECT_EQ(shown.value("mode", ""), "receive");
  EXPECT_EQ(shown.value("shared_secret", ""), "********6789")
      << "the secret set on another node is in force here";

  // The site ships to the hub's three nodes.
  Browser site_admin = f.SignedIn(3);
  json seeds = json::array();
  for (std::size_t i = 0; i < 3; ++i) seeds.push_back("http://" + f[i].ip + ":8080");
  Reply uplink = site_admin.Post(
      "/api/v1/raft/bridge",
      json{{"shared_secret", std::string(kBridgeSecret)}, {"mode", "push"}, {"remote_seeds", seeds}}
          .dump());
  ASSERT_EQ(uplink.status, 200) << uplink.body;
  // The hub's account of the same e-mail takes over at the first pull, ending the site's
  // sessions: the administrator signs in again (the password is the same).
  json site_status;
  ASSERT_TRUE(Within(120s,
                     [&] {
                       Reply r = site_admin.Get("/api/v1/federation/status");
                       if (r.status == 401) site_admin = SignedInWith(f, 3, password);
                       site_status = Object(r);
                       auto pull = site_status.value("pull", json::object());
                       return pull.value("cursor", 0ull) != 0 && !pull.contains("last_err");
                     }))
      << site_status.dump() << f.Logs();
  site_admin = SignedInWith(f, 3, password);
  Reply changed =
      site_admin.Post("/api/v1/users/me/password",
                      json{{"current_password", password}, {"new_password", "sitepass2"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  ASSERT_TRUE(SignsInWithin(f, other, "sitepass2", 90s)) << "before the failover" << f.Logs();

  // The node the hub was set up on goes away.
  f.Kill(lead);
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != lead) left.push_back(i);
  }
  Browser site = SignedInWith(f, 3, "sitepass2");
  changed =
      site.Post("/api/v1/users/me/password",
                json{{"current_password", "sitepass2"}, {"new_password", "sitepass3"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(SignsInWithin(f, left[0], "sitepass3", 60s))
      << "the site's change never reached the hub after its leader was lost"
      << Object(SignedInWith(f, 3, "sitepass3").Get("/api/v1/raft/status")).dump() << f.Logs();

  // The hub's new leader and its follower tell which nodes receive; the site pulls what the
  // hub changes.
  Browser survivor = SignedInWith(f, left[1], "sitepass3");
  status = Object(survivor.Get("/api/v1/federation/status"));
  EXPECT_EQ(status.value("role", ""), "hub") << status.dump();
  int receiving = 0, leading = 0, unreachable = 0;
  for (const auto& n : status.value("receivers", json::array())) {
    receiving += n.value("receiving", false);
    leading += n.value("leader", false);
    unreachable += !n.value("reachable", true);
  }
  EXPECT_EQ(receiving, 2) << status.dump();
  EXPECT_EQ(leading, 1) << status.dump();
  EXPECT_EQ(unreachable, 1) << status.dump();
  changed =
      survivor.Post("/api/v1/users/me/password",
                    json{{"current_password", "sitepass3"}, {"new_password", "hubpass4"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(SignsInWithin(f, 3, "hubpass4", 60s))
      << "the site never pulled the hub's change from its new leader" << f.Logs();
  auto pull = Object(SignedInWith(f, 3, "hubpass4").Get("/api/v1/federation/status"))
                  .value("pull", json::object());
  EXPECT_FALSE(pull.contains("last_err")) << pull.dump();
}

}  // namespace
}  // namespace keldra::e2e
