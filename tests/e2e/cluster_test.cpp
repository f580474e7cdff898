// Two real keldra processes forming a cluster: one started as a cluster from its settings, the
// other joined to it with a join token through its own setup endpoint.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client.h"
#include "cluster/bridge/signing.h"
#include "cluster_nodes.h"
#include "testing/ports.h"

namespace keldra::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(ClusterE2ETest, RefusesToStartAClusterNodeWithoutItsIdentity) {
  testing::TempDir dir;
  testing::ProcessOptions options;
  options.env = {{"KELDRA_DATA_DIR", dir.Path()},
                 {"ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
                 {"KELDRA_TLS", "off"},
                 {"RAFT_ENABLED", "true"},
                 {"RAFT_CLUSTER_ID", "c1"}};
  options.working_dir = dir.Path();
  testing::Process p(testing::KeldraBinary(), options);
  auto r = p.Wait(30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Refusing to start: RAFT_ENABLED=true needs RAFT_NODE_ID set"),
            std::string::npos)
      << r.err;
}

TEST(ClusterE2ETest, AServerThatStartsLeadingAClusterPutsItsEarlierRowsIntoTheLog) {
  const std::map<std::string, std::string> secrets = {
      {"JWT_SECRET", "node-a-access-secret-0123456789abcdef"},
      {"REFRESH_SECRET", "node-a-refresh-secret-0123456789abcdef"}};
  Node a;
  a.Start(secrets);
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  ASSERT_EQ(a.proc->Stop().status, 0);

  auto env = secrets;
  env.insert({{"RAFT_ENABLED", "true"},
              {"RAFT_CLUSTER_ID", "c1"},
              {"RAFT_NODE_ID", "a"},
              {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
              {"RAFT_BOOTSTRAP", "true"}});
  a.Start(env);
  EXPECT_TRUE(a.proc->WaitForOutput("raft: seeded cluster auth secrets from local env", 30s))
      << a.proc->ErrSoFar();
  EXPECT_TRUE(a.proc->WaitForOutput("raft: backfilled local users into replicated log", 30s))
      << a.proc->ErrSoFar();
  EXPECT_TRUE(a.proc->WaitForOutput("raft: backfilled local hosts into replicated log", 30s))
      << a.proc->ErrSoFar();
}

TEST(ClusterE2ETest, AnAdministratorStartsAClusterOnAStandaloneServerThatOutlivesARestart) {
  Node a;
  const int raft_port = testing::FreePort();
  {
    // The server's own settings file, which the start must add the cluster's identity to.
    std::ofstream env(a.dir.Join(".env"));
    env << "JWT_SECRET=node-a-access-secret-0123456789abcdef\n"
           "REFRESH_SECRET=node-a-refresh-secret-0123456789abcdef\n";
  }
  const std::map<std::string, std::string> machine = {
      {"KELDRA_RAFT_PORT", std::to_string(raft_port)}, {"KELDRA_IPV4", "127.0.0.1"}};
  a.Start(machine);
  EXPECT_EQ(a.Call("GET", "/api/v1/raft/ping").Header("x-raft-state"), "");
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  EXPECT_EQ(a.Call("POST", "/api/v1/cluster/start", "{}").status, 401) << "administrators only";

  auto started = admin.Post("/api/v1/cluster/start", R"({"node_id":"alpha"})");
  ASSERT_EQ(started.status, 200) << started.body << a.proc->ErrSoFar();
  const json data = Body(started)["data"];
  const std::string cluster_id = data.value("cluster_id", "");
  EXPECT_FALSE(cluster_id.empty());
  EXPECT_EQ(data["node_id"], "alpha");
  EXPECT_EQ(data["advertise_addr"], "127.0.0.1:" + std::to_string(raft_port));
  EXPECT_EQ(data["message"],
            "This node is now the cluster leader. Issue a join token below to add more nodes.");
  auto leads = [&] {
    auto ping = a.Call("GET", "/api/v1/raft/ping");
    return ping.Header("x-raft-state") == "Leader" &&
           ping.Header("x-raft-cluster-id") == cluster_id;
  };
  EXPECT_TRUE(Eventually(leads, 30s)) << a.proc->ErrSoFar();

  auto again = admin.Post("/api/v1/cluster/start", "{}");
  EXPECT_EQ(again.status, 409);
  // Entries the restart below applies again, a join token among them.
  ASSERT_EQ(admin.Post("/api/v1/raft/join-token", "{}").status, 200);
  EXPECT_EQ(Body(again).value("code", ""), "raft_already_active");

  const std::string file = ReadFile(a.dir.Join(".env"));
  for (const std::string& line : std::vector<std::string>{
           "RAFT_ENABLED=true", "RAFT_CLUSTER_ID=" + cluster_id, "RAFT_NODE_ID=alpha",
           "RAFT_BOOTSTRAP=true", "JWT_SECRET=node-a-access-secret-0123456789abcdef"}) {
    EXPECT_NE(file.find(line + "\n"), std::string::npos) << line << " in\n" << file;
  }

  // The next start runs the same node of the same cluster, and the account is still there.
  ASSERT_EQ(a.proc->Stop().status, 0);
  a.Start(machine);
  EXPECT_TRUE(Eventually(leads, 30s)) << a.proc->ErrSoFar();
  Browser back(a.port);
  EXPECT_EQ(SignInAdmin(back), 200);
  json status = Body(back.Get("/api/v1/raft/status"));
  EXPECT_FALSE(status["status"].contains("apply_error")) << status.dump();
  EXPECT_EQ(a.proc->ErrSoFar().find("UNIQUE"), std::string::npos) << a.proc->ErrSoFar();
}

// The node's advertised URL in its own peer catalog; empty while it has none.
std::string AdvertisedURL(Browser& admin, const std::string& node_id) {
  json status = Body(admin.Get("/api/v1/raft/status"));
  const json urls = status.is_object() ? status.value("peer_urls", json::array()) : json::array();
  for (const auto& p : urls) {
    if (p.value("node_id", "") == node_id) return p.value("advertise_url", "");
  }
  return "";
}

// A cluster started from a dashboard opened over http hands its page's http URL to the start.
// With TLS on, the same port serves https, and that is what the peers are given for their
// forwarded writes and metric batches and what the settings file keeps; a settings file of an
// earlier release that still holds the http URL gives the same after a restart.
TEST(ClusterE2ETest, WithTLSOnAClusterStartedOverHttpAdvertisesHttps) {
  Node a;
  {
    std::ofstream env(a.dir.Join(".env"));
    env << "JWT_SECRET=node-a-access-secret-0123456789abcdef\n"
           "REFRESH_SECRET=node-a-refresh-secret-0123456789abcdef\n";
  }
  const std::map<std::string, std::string> machine = {
      {"KELDRA_TLS", "on"},
      {"KELDRA_RAFT_PORT", std::to_string(testing::FreePort())},
      {"KELDRA_IPV4", "127.0.0.1"}};
  a.Start(machine);
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  const std::string page = "http://127.0.0.1:" + std::to_string(a.port);
  auto started = admin.Post("/api/v1/cluster/start",
                            json{{"node_id", "alpha"}, {"advertise_url", page}}.dump());
  ASSERT_EQ(started.status, 200) << started.body << a.proc->ErrSoFar();
  const std::string https = "https://127.0.0.1:" + std::to_string(a.port);
  EXPECT_TRUE(Eventually([&] { return AdvertisedURL(admin, "alpha") == https; }, 30s))
      << AdvertisedURL(admin, "alpha") << a.proc->ErrSoFar();

  std::string settings = ReadFile(a.dir.Join(".env"));
  ASSERT_NE(settings.find("RAFT_ADVERTISE_PUBLIC_URL=" + https + "\n"), std::string::npos)
      << "the settings keep the URL the cluster uses:\n"
      << settings;
  ASSERT_EQ(a.proc->Stop().status, 0);
  settings.replace(settings.find(https), https.size(), page);
  {
    std::ofstream env(a.dir.Join(".env"), std::ios::trunc);
    env << settings;
  }
  a.Start(machine);
  Browser back(a.port);
  ASSERT_EQ(
      back.Post("/api/v1/auth/login", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  EXPECT_TRUE(Eventually([&] { return AdvertisedURL(back, "alpha") == https; }, 30s))
      << AdvertisedURL(back, "alpha") << a.proc->ErrSoFar();
}

// A server tried out with scripts/run (its data in the checkout's data/, its settings file there)
// and then moved to the service as the README says: the data copied into the service's directory,
// which the server then runs in. Its settings file, from an older release, names the consensus
// directory of the old checkout. It must come back as the same member of the same cluster,
// reading its log from the new place.
TEST(ClusterE2ETest, AClusteredServerMovedToTheServiceStaysInItsCluster) {
  namespace fs = std::filesystem;
  testing::TempDir checkout, service_root;
  const std::string data = checkout.Join("data");
  const std::string service = service_root.Join("keldra");
  fs::create_directories(data);
  {
    std::ofstream env(data + "/.env");
    env << "JWT_SECRET=node-a-access-secret-0123456789abcdef\n"
           "REFRESH_SECRET=node-a-refresh-secret-0123456789abcdef\n";
  }
  const int raft_port = testing::FreePort();
  std::unique_ptr<testing::Process> proc;
  int port = 0;
  auto start = [&](const std::string& data_dir, const std::string& cwd) {
    port = testing::FreePort();
    testing::ProcessOptions options;
    options.env = {{"KELDRA_DATA_DIR", data_dir},
                   {"KELDRA_ENV_FILE", data_dir + "/.env"},
                   {"ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"KELDRA_TLS", "off"},
                   {"KELDRA_RAFT_PORT", std::to_string(raft_port)},
                   {"KELDRA_IPV4", "127.0.0.1"}};
    options.working_dir = cwd;
    proc = std::make_unique<testing::Process>(testing::KeldraBinary(), options);
    ASSERT_TRUE(proc->WaitForOutput("Starting server", 30s)) << proc->ErrSoFar();
    ASSERT_TRUE(Eventually([&] { return Conn::Dial(port) != nullptr; }, 30s)) << proc->ErrSoFar();
  };
  auto ping = [&](const std::string& header) {
    auto c = Conn::Dial(port);
    return c ? c->Do("GET", "/api/v1/raft/ping").Header(header) : std::string();
  };

  start(data, checkout.Path());
  Browser admin(port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto started = admin.Post("/api/v1/cluster/start", R"({"node_id":"alpha"})");
  ASSERT_EQ(started.status, 200) << started.body << proc->ErrSoFar();
  const std::string cluster_id = Body(started)["data"].value("cluster_id", "");
  ASSERT_TRUE(Eventually([&] { return ping("x-raft-state") == "Leader"; }, 30s))
      << proc->ErrSoFar();
  const std::string written = ReadFile(data + "/.env");
  EXPECT_EQ(written.find("RAFT_DATA_DIR=" + data), std::string::npos)
      << "the settings file follows the data directory, wherever it moves:\n"
      << written;
  ASSERT_EQ(proc->Stop().status, 0);

  // What an older release wrote: the absolute path into the checkout.
  {
    std::istringstream lines(written);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("RAFT_DATA_DIR=")) kept += line + "\n";
    }
    std::ofstream(data + "/.env", std::ios::trunc) << kept << "RAFT_DATA_DIR=" << data << "/raft\n";
  }
  // cp -a data/. /var/lib/keldra/
  fs::create_directories(service);
  fs::copy(data, service, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  start(service, service);
  EXPECT_TRUE(Eventually(
      [&] { return ping("x-raft-state") == "Leader" && ping("x-raft-cluster-id") == cluster_id; },
      30s))
      << proc->ErrSoFar();
  EXPECT_EQ(ping("x-raft-node-id"), "alpha");
  EXPECT_TRUE(proc->WaitForOutput("Setting points into another data directory", 10s))
      << proc->ErrSoFar();
  EXPECT_NE(proc->ErrSoFar().find(service + "/raft"), std::string::npos) << proc->ErrSoFar();
  Browser back(port);
  ASSERT_EQ(SignInAdmin(back), 200);
  json status = Body(back.Get("/api/v1/raft/status"));
  EXPECT_FALSE(status.contains("boot_error")) << status.dump();
  EXPECT_EQ(status["status"].value("cluster_id", ""), cluster_id) << status.dump();
  ASSERT_EQ(proc->Stop().status, 0);
}

// A member whose cluster layer cannot start says why, and refuses to start a second cluster of
// its own: that would split the fleet.
TEST(ClusterE2ETest, AMemberWhoseClusterLayerFailsSaysWhyAndStartsNoNewCluster) {
  Node a;
  {
    std::ofstream env(a.dir.Join(".env"));
    env << "JWT_SECRET=node-a-access-secret-0123456789abcdef\n"
           "REFRESH_SECRET=node-a-refresh-secret-0123456789abcdef\n";
  }
  a.Start({});
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  ASSERT_EQ(a.proc->Stop().status, 0);
  // A consensus directory below a plain file can never be made.
  { std::ofstream(a.dir.Join("not-a-directory")) << "x"; }
  a.Start({{"RAFT_ENABLED", "true"},
           {"RAFT_CLUSTER_ID", "c1"},
           {"RAFT_NODE_ID", "alpha"},
           {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
           {"RAFT_DATA_DIR", a.dir.Join("not-a-directory/raft")}});
  ASSERT_TRUE(a.proc->WaitForOutput("boot-time activation failed", 30s)) << a.proc->ErrSoFar();
  const std::string log = a.proc->ErrSoFar();
  EXPECT_NE(log.find("Raft cannot use its data directory"), std::string::npos) << log;
  EXPECT_EQ(log.find("lsof"), std::string::npos) << "no word about ports:\n" << log;

  Browser back(a.port);
  ASSERT_EQ(SignInAdmin(back), 200);
  json status = Body(back.Get("/api/v1/raft/status"));
  EXPECT_NE(status.value("boot_error", "").find("create data dir"), std::string::npos)
      << status.dump();
  auto refused = back.Post("/api/v1/cluster/start", "{}");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(Body(refused).value("code", ""), "raft_identity_held") << refused.body;
  EXPECT_EQ(a.Call("GET", "/api/v1/raft/ping").Header("x-raft-state"), "");
}

// A machine whose package is newer than the cluster's is turned away by the leader; its own
// answer, to the wizard and to the one-line command, carries the leader's code and both releases.
TEST(ClusterE2ETest, AJoinOfANewerReleaseIsRefusedNamingBothReleases) {
  Node a, c;
  auto leader = LeaderSettings("a", "node-a-access-secret-0123456789abcdef",
                               "node-a-refresh-secret-0123456789abcdef");
  leader["KELDRA_BUILD_VERSION"] = "1.0.0";
  a.Start(leader);
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto token = [&] {
    auto r = admin.Post("/api/v1/raft/join-token", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("token", "");
  };
  c.Start({{"KELDRA_BUILD_VERSION", "1.1.0"}});

  auto refused = JoinThroughSetup(c, a, token(), "c");
  EXPECT_EQ(refused.status, 409) << refused.body;
  const json said = Body(refused);
  EXPECT_EQ(said.value("code", ""), "mixed_versions") << refused.body;
  EXPECT_EQ(said.value("cluster_version", ""), "v1.0.0") << refused.body;
  EXPECT_EQ(said.value("version", ""), "v1.1.0") << refused.body;
  EXPECT_EQ(said.value("error", "").rfind("the cluster runs v1.0.0, this machine v1.1.0: ", 0), 0u)
      << refused.body;

  auto as_text = c.Call("POST", "/api/v1/setup/join-raft-cluster",
                        json{{"peer_url", a.URL()},
                             {"token", token()},
                             {"node_id", "c"},
                             {"bind_addr", c.RaftAddr()},
                             {"advertise_addr", c.RaftAddr()},
                             {"advertise_url", c.URL()}}
                            .dump(),
                        {{"Accept", "text/plain"}});
  EXPECT_EQ(as_text.status, 409);
  EXPECT_EQ(as_text.body.rfind("The cluster runs v1.0.0, this machine v1.1.0: ", 0), 0u)
      << as_text.body;
  EXPECT_EQ(PeersOf(Body(admin.Get("/api/v1/raft/status"))).size(), 1u) << "nothing joined";
}

// The README's way to form a cluster from settings alone: the same transport key and peer list
// on every node, bootstrap on one of them, each with token secrets of its own.
// A member whose consensus directory sits on a file system too small for one log segment (4 MiB
// against 8 MiB) comes up every time, without its layer: its health is degraded naming the
// directory, and its writes are refused saying the layer did not start.
TEST(ClusterE2ETest, AMemberOnADiskTooSmallForItsLogComesUpDegradedNamingTheDirectory) {
  Node a;
  const std::string tiny = a.dir.Join("tiny");
  std::filesystem::create_directories(tiny);
  if (std::system(("mount -t tmpfs -o size=4m keldra-e2e " + tiny + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)std::system(("umount -l " + at).c_str()); }
  } unmount{tiny};
  auto env = LeaderSettings("alpha", "node-a-access-secret-0123456789abcdef",
                            "node-a-refresh-secret-0123456789abcdef");
  a.Start({{"JWT_SECRET", env.at("JWT_SECRET")}, {"REFRESH_SECRET", env.at("REFRESH_SECRET")}});
  {
    Browser admin(a.port);
    ASSERT_EQ(SignUpAdmin(admin), 200);
  }
  ASSERT_EQ(a.proc->Stop().status, 0);
  env["RAFT_DATA_DIR"] = tiny + "/raft";
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start == 0) {
      a.Start(env);
    } else {
      a.Restart();
    }
    ASSERT_TRUE(a.proc->WaitForOutput("boot-time activation failed", 60s)) << a.proc->ErrSoFar();
    Browser admin(a.port);
    ASSERT_EQ(SignInAdmin(admin), 200);
    const json health = Body(admin.Get("/api/v1/health"));
    EXPECT_EQ(health.value("status", ""), "degraded") << health.dump();
    const std::string problems = health.contains("problems") ? health["problems"].dump() : "";
    // The answer names the cause; the directory only the log, for whoever runs the machine.
    EXPECT_NE(problems.find("no room for its log on its disk"), std::string::npos)
        << health.dump();
    EXPECT_EQ(problems.find(tiny), std::string::npos) << health.dump();
    EXPECT_NE(a.proc->ErrSoFar().find("cannot write " + tiny +
                                      "/raft/raft-log-wal: No space left on device"),
              std::string::npos)
        << a.proc->ErrSoFar();
    auto refused = admin.Post("/api/v1/gateway/blocks", json{{"cidr", "198.19.0.1/32"}}.dump());
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(
        Body(refused).value("error", "").starts_with("this node's cluster layer did not start ("))
        << refused.body;
    auto stopped = a.proc->Stop();
    ASSERT_EQ(stopped.status, 0) << "the server ended by itself\n" << stopped.err;
  }
}

// Holds a loopback port as another program would: bound and listening, never answering.
class TakenPort {
 public:
  // Not handed down to the server the test starts, which would hold the port on.
  explicit TakenPort(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      Free();
    }
  }
  ~TakenPort() { Free(); }
  bool Held() const { return fd_ >= 0; }
  void Free() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A member whose consensus port another program holds when it starts runs on without its layer:
// its replicated writes are refused at once, naming the cause and when the layer is tried
// again, and it tries again by itself, waiting longer each time. Once the port is free its layer
// comes up and the writes go through it.
TEST(ClusterE2ETest, AClusterLayerThatCouldNotStartTriesAgainAndComesUpOnceItsPortIsFree) {
  const auto settings = LeaderSettings("alpha", "node-a-access-secret-0123456789abcdef",
                                       "node-a-refresh-secret-0123456789abcdef");
  Node a;
  a.Start({{"JWT_SECRET", settings.at("JWT_SECRET")},
           {"REFRESH_SECRET", settings.at("REFRESH_SECRET")}});
  {
    Browser admin(a.port);
    ASSERT_EQ(SignUpAdmin(admin), 200);
  }
  ASSERT_EQ(a.proc->Stop().status, 0);
  const int raft_port = testing::FreePort();
  TakenPort taken(raft_port);
  ASSERT_TRUE(taken.Held());
  auto env = settings;
  env["RAFT_BIND_ADDR"] = "127.0.0.1:" + std::to_string(raft_port);
  a.Start(env);
  ASSERT_TRUE(a.proc->WaitForOutput(
      "boot-time activation failed; continuing with Raft disabled and trying again", 60s))
      << a.proc->ErrSoFar();

  Browser admin(a.port);
  ASSERT_EQ(SignInAdmin(admin), 200);
  const auto block = [&](int n) {
    return admin.Post("/api/v1/gateway/blocks",
                      json{{"cidr", "198.19.0." + std::to_string(n) + "/32"}}.dump());
  };
  auto refused = block(1);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(Body(refused).value("code", ""), "leader_unavailable") << refused.body;
  const std::string why = Body(refused).value("error", "");
  EXPECT_TRUE(why.starts_with("this node's cluster layer did not start (")) << why;
  EXPECT_NE(why.find("address already in use"), std::string::npos) << why;
  EXPECT_NE(why.find("; it tries to start again in "), std::string::npos) << why;
  EXPECT_FALSE(refused.Header("retry-after").empty());
  // The first try again fails as well, and puts the next one off further.
  ASSERT_TRUE(
      a.proc->WaitForOutput("starting the consensus layer failed again; trying again", 120s))
      << a.proc->ErrSoFar();

  taken.Free();
  ASSERT_TRUE(a.proc->WaitForOutput("raft: the consensus layer started on a later try", 180s))
      << a.proc->ErrSoFar();
  int status = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        status = block(2).status;
        return status == 201;
      },
      60s))
      << status;
  const json status_after = Body(admin.Get("/api/v1/raft/status"));
  EXPECT_FALSE(status_after.contains("boot_error")) << status_after.dump();
}

TEST(ClusterE2ETest, NodesGivenTheTransportKeyFormAClusterFromTheirSettingsAlone) {
  const int a_raft = testing::FreePort(), b_raft = testing::FreePort();
  const auto settings = [&](const std::string& id, const std::string& secrets, int raft_port) {
    return std::map<std::string, std::string>{
        {"JWT_SECRET", secrets + "-access-secret-0123456789abcdef"},
        {"REFRESH_SECRET", secrets + "-refresh-secret-0123456789abcdef"},
        {"RAFT_ENABLED", "true"},
        {"RAFT_CLUSTER_ID", "c1"},
        {"RAFT_NODE_ID", id},
        {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(raft_port)},
        {"RAFT_PEERS",
         "a@127.0.0.1:" + std::to_string(a_raft) + ",b@127.0.0.1:" + std::to_string(b_raft)},
        {"RAFT_TRANSPORT_KEY", "5f0c1d2e3a4b4c5d8e9fa0b1c2d3e4f55f0c1d2e3a4b4c5d8e9fa0b1c2d3e4f5"}};
  };
  Node a, b;
  auto a_env = settings("a", "node-a", a_raft);
  a_env["RAFT_BOOTSTRAP"] = "true";
  a.Start(a_env);
  b.Start(settings("b", "node-b", b_raft));
  EXPECT_TRUE(Eventually(
      [&] { return b.Call("GET", "/api/v1/raft/ping").Header("x-raft-leader-id") == "a"; }, 60s))
      << b.proc->ErrSoFar();

  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  Browser on_b(b.port);
  EXPECT_TRUE(Eventually(
      [&] {
        return on_b.Post("/api/v1/auth/login",
                         R"({"email":"admin@example.com","password":"adminpass1"})")
                   .status == 200;
      },
      60s))
      << b.proc->ErrSoFar();
  EXPECT_TRUE(Eventually(
      [&] { return SuffrageOf(Body(admin.Get("/api/v1/raft/status")), "b") == "voter"; }, 90s))
      << Body(admin.Get("/api/v1/raft/status")).dump();
}

// Each node keeps its own database: SQLite files, or a schema of its own on PostgreSQL.
class ClusterJoinE2ETest : public ::testing::TestWithParam<std::string> {
 protected:
  std::map<std::string, std::string> Database(std::map<std::string, std::string> env) {
    if (GetParam() != "postgres") return env;
    schemas_.push_back(std::make_unique<PostgresSchema>());
    for (auto& [k, v] : schemas_.back()->Env()) env[k] = v;
    return env;
  }
  bool Skip() {
    if (GetParam() != "postgres") return false;
    PostgresSchema probe;
    return !probe.Available();
  }
  std::vector<std::unique_ptr<PostgresSchema>> schemas_;
};

TEST_P(ClusterJoinE2ETest, TokensJoinNodesThatBecomeVotersTakeSessionsAndOutliveTheLeader) {
  if (Skip()) GTEST_SKIP() << "no PostgreSQL server for this run";
  Node a;
  const int a_raft = testing::FreePort();
  a.Start(Database({{"JWT_SECRET", "node-a-access-secret-0123456789abcdef"},
                    {"REFRESH_SECRET", "node-a-refresh-secret-0123456789abcdef"},
                    {"RAFT_ENABLED", "true"},
                    {"RAFT_CLUSTER_ID", "c1"},
                    {"RAFT_NODE_ID", "a"},
                    {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(a_raft)},
                    {"RAFT_BOOTSTRAP", "true"}}));
  auto ping = a.Call("GET", "/api/v1/raft/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.Header("x-raft-cluster-id"), "c1");
  EXPECT_EQ(ping.Header("x-raft-node-id"), "a");
  EXPECT_EQ(ping.Header("x-raft-state"), "Leader");
  ASSERT_TRUE(Conn::Dial(a_raft)) << "the consensus port is open";

  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto issue = [&] {
    auto r = admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("token", "");
  };
  // Once the cluster has made its certificate authority, a token is the secret, then the
  // authority's fingerprint; before that, the secret alone.
  std::string token = issue();
  EXPECT_TRUE(token.size() == 64u || (token.size() == 64u + 1 + 64u && token[64] == '.')) << token;
  EXPECT_TRUE(Eventually(
      [&] {
        token = issue();
        return token.size() == 64u + 1 + 64u && token[64] == '.';
      },
      30s))
      << token;
  EXPECT_EQ(a.Call("POST", "/api/v1/raft/join-token", "{}").status, 401) << "administrators only";

  // Bad joins straight at the leader.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } refused[] = {
      {"unknown token",
       json{{"token", std::string(64, '0')}, {"node_id", "x"}, {"advertise_addr", "127.0.0.1:1"}}
           .dump(),
       401, "unknown join token"},
      {"the leader's own id",
       json{{"token", token}, {"node_id", "a"}, {"advertise_addr", "127.0.0.1:1"}}.dump(), 409,
       "node id \"a\" is the leader's own — give the new node another id"},
  };
  for (const Case& c : refused) {
    auto r = a.Call("POST", "/api/v1/raft/join", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r).value("error", ""), c.error) << c.name;
  }

  // B and C: fresh servers with secrets of their own join through their setup endpoint.
  // C starts without token secrets at all.
  auto join = [&](Node& n, const std::string& id, const std::string& with,
                  const Node* via = nullptr, const std::string& accept = "*/*") {
    std::map<std::string, std::string> secrets;
    if (id == "b") {
      secrets = {{"JWT_SECRET", "node-b-access-secret-0123456789abcdef"},
                 {"REFRESH_SECRET", "node-b-refresh-secret-0123456789abcdef"}};
    }
    n.Start(Database(secrets));
    EXPECT_EQ(Body(n.Call("GET", "/api/v1/setup/raft-progress"))["data"]["enabled"], false);
    return n.Call("POST", "/api/v1/setup/join-raft-cluster",
                  json{{"peer_url", (via != nullptr ? via->URL() : a.URL()) + "/"},
                       {"token", with},
                       {"node_id", id},
                       {"bind_addr", n.RaftAddr()},
                       {"advertise_addr", n.RaftAddr()},
                       {"advertise_url", n.URL()}}
                      .dump(),
                  {{"Cookie", "access_token=from-the-browser"}, {"Accept", accept}});
  };
  Node b, c;
  auto joined = join(b, "b", token);
  ASSERT_EQ(joined.status, 200) << joined.body << b.proc->ErrSoFar();
  EXPECT_EQ(Body(joined)["data"]["cluster_id"], "c1");
  EXPECT_FALSE(Body(joined)["data"]["peer_response"].contains("transport_key"))
      << "the key stays on the node";
  EXPECT_TRUE(b.proc->WaitForOutput("Raft activated — ensuring metrics collection is running", 20s))
      << "a joined node collects without waiting for a registration of its own";

  auto reused =
      a.Call("POST", "/api/v1/raft/join",
             json{{"token", token}, {"node_id", "b2"}, {"advertise_addr", "127.0.0.1:2"}}.dump());
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(Body(reused).value("error", ""), "token already used");

  // The identity is in B's settings file, readable by its owner only.
  const std::string b_env = ReadFile(b.dir.Join(".env"));
  EXPECT_NE(b_env.find("RAFT_NODE_ID=b\n"), std::string::npos) << b_env;
  EXPECT_NE(b_env.find("RAFT_CLUSTER_ID=c1\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(b.dir.Join(".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // B is a nonvoter at first; C joins with a token of its own.
  EXPECT_EQ(SuffrageOf(Body(admin.Get("/api/v1/raft/status")), "b"), "nonvoter");
  Reply invited = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(invited.status, 200) << invited.body;
  Browser bob(a.port, "192.0.2.3");
  Reply registered =
      bob.Post("/api/v1/auth/register", json{{"email", "bob@example.com"},
                                             {"password", "bobpass12"},
                                             {"invite_token", Body(invited)["data"]["token"]}}
                                            .dump());
  ASSERT_EQ(registered.status, 200) << registered.body;
  const auto bob_id = Body(registered)["data"]["user"]["id"].get<std::int64_t>();
  // C is given B's URL: B does not lead, and the join follows it to A. C joins as the one-line
  // command does, which asks for the answer a shell prints.
  auto c_joined = join(c, "c", issue(), &b, "text/plain");
  ASSERT_EQ(c_joined.status, 200) << c_joined.body << c.proc->ErrSoFar();
  EXPECT_EQ(c_joined.body, "This machine joined cluster c1 as node c. Sign in at " + c.URL() +
                               " with an account of the cluster.\n");
  // A joined node has advertised what it runs before its join was answered: a write that every
  // member's release gates goes through at once.
  Reply deleted = admin.Do("DELETE", "/api/v1/users/" + std::to_string(bob_id));
  EXPECT_EQ(deleted.status, 204) << deleted.body;

  // Both become voters once they have stayed reachable.
  EXPECT_TRUE(Eventually(
      [&] {
        json s = Body(admin.Get("/api/v1/raft/status"));
        return SuffrageOf(s, "b") == "voter" && SuffrageOf(s, "c") == "voter";
      },
      90s))
      << Body(admin.Get("/api/v1/raft/status")).dump();

  // A's session works on B once the account and the cluster's secrets have reached it.
  Browser on_b(b.port);
  on_b.SetCookie("access_token", admin.Cookie("access_token"));
  EXPECT_TRUE(Eventually([&] { return on_b.Get("/api/v1/raft/status").status == 200; }, 60s))
      << b.proc->ErrSoFar();
  json from_b = Body(on_b.Get("/api/v1/raft/status"));
  EXPECT_EQ(from_b["status"]["node_id"], "b");
  EXPECT_EQ(from_b["status"]["leader_id"], "a");
  bool listed = false;
  for (const auto& p : from_b.value("peer_urls", json::array())) {
    listed |= p.value("node_id", "") == "b" && p.value("url", "") == b.URL();
  }
  EXPECT_TRUE(listed) << from_b.dump();

  // C, started without secrets, wrote a pair of its own and takes A's sessions all the same.
  const std::string c_env = ReadFile(c.dir.Join(".env"));
  EXPECT_NE(c_env.find("JWT_SECRET="), std::string::npos) << c_env;
  EXPECT_NE(c_env.find("REFRESH_SECRET="), std::string::npos);
  Browser on_c(c.port);
  on_c.SetCookie("access_token", admin.Cookie("access_token"));
  EXPECT_TRUE(Eventually([&] { return on_c.Get("/api/v1/raft/status").status == 200; }, 60s))
      << c.proc->ErrSoFar();

  // The leader dies: B and C elect one of themselves and still take writes.
  a.proc.reset();
  EXPECT_TRUE(Eventually(
      [&] {
        std::string leader = b.Call("GET", "/api/v1/raft/ping").Header("x-raft-leader-id");
        return leader == "b" || leader == "c";
      },
      30s))
      << b.proc->ErrSoFar();
  EXPECT_TRUE(
      Eventually([&] { return on_b.Post("/api/v1/raft/join-token", "{}").status == 200; }, 30s))
      << b.proc->ErrSoFar();
}

INSTANTIATE_TEST_SUITE_P(Databases, ClusterJoinE2ETest, ::testing::Values("sqlite", "postgres"));

// A member's own token secrets are not the cluster's: a restart signs with the cluster's from
// its first write on, so the leader takes this machine's row at once and the log asks for no
// restart that nothing needs.
TEST(ClusterE2ETest, AMemberRestartsSigningWithTheClusterSecretFromItsFirstWrite) {
  Node a;
  a.Start(LeaderSettings("a", "restart-a-access-secret-0123456789abcdef",
                         "restart-a-refresh-secret-0123456789abcdef"));
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  const std::string token =
      Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  Node b;
  const std::map<std::string, std::string> b_env = {
      {"JWT_SECRET", "restart-b-access-secret-0123456789abcdef"},
      {"REFRESH_SECRET", "restart-b-refresh-secret-0123456789abcdef"}};
  b.Start(b_env);
  auto joined = JoinThroughSetup(b, a, token, "b");
  ASSERT_EQ(joined.status, 200) << joined.body << b.proc->ErrSoFar();
  // A's session works on B once B signs with the cluster's secret.
  Browser on_b(b.port);
  on_b.SetCookie("access_token", admin.Cookie("access_token"));
  ASSERT_TRUE(Eventually([&] { return on_b.Get("/api/v1/raft/status").status == 200; }, 60s))
      << b.proc->ErrSoFar();
  ASSERT_EQ(b.proc->Stop().status, 0);

  b.Start(b_env);
  ASSERT_TRUE(b.proc->WaitForOutput("raft: using cluster-shared auth secrets", 30s))
      << b.proc->ErrSoFar();
  const std::string log = b.proc->ErrSoFar();
  for (const char* wrong :
       {"forward signature mismatch", "Raft host upsert failed", "restart required"}) {
    EXPECT_EQ(log.find(wrong), std::string::npos) << wrong << "\n" << log;
  }
  ASSERT_EQ(b.proc->Stop().status, 0);
}

constexpr std::string_view kOtherMAC = "52:54:00:3a:7c:01";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A peer's batch of one CPU sample from a machine no node knows.
std::string PeerBatch(std::string_view mac, std::string_view name) {
  return json{{"host_mac", mac},
              {"host_name", name},
              {"ts", "2026-01-01T00:00:00Z"},
              {"cpu", {{"usage_percent", 5}}}}
      .dump();
}

TEST(MetricStreamE2ETest, EveryNodeShowsTheHostsItsPeersCollectLive) {
  const std::string secret = "stream-a-access-secret-0123456789abcdef";
  Node a;
  testing::TempDir a_etc;
  std::map<std::string, std::string> a_env = OtherMachine(a_etc, kOtherMAC, "stream-a");
  const int a_raft = testing::FreePort();
  a_env.insert({{"JWT_SECRET", secret},
                {"REFRESH_SECRET", "stream-a-refresh-secret-0123456789abcdef"},
                {"METRICS_INTERVAL", "1s"},
                {"METRICS_PERSIST_INTERVAL", "1s"},
                {"RAFT_ENABLED", "true"},
                {"RAFT_CLUSTER_ID", "c1"},
                {"RAFT_NODE_ID", "a"},
                {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(a_raft)},
                {"RAFT_BOOTSTRAP", "true"}});
  a.Start(a_env);
  // Before anything joins, the route of a node without a stream answers for itself.
  Node lone;
  lone.Start({});
  auto off = lone.Call("POST", "/api/v1/cluster/metrics", "{}");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(Body(off).value("error", ""), "metric stream not enabled on this node");

  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto token =
      Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  Node b;
  b.Start({{"JWT_SECRET", "stream-b-access-secret-0123456789abcdef"},
           {"REFRESH_SECRET", "stream-b-refresh-secret-0123456789abcdef"},
           {"METRICS_INTERVAL", "1s"},
           {"METRICS_PERSIST_INTERVAL", "1s"}});
  auto joined = JoinThroughSetup(b, a, token, "b");
  ASSERT_EQ(joined.status, 200) << joined.body << b.proc->ErrSoFar();

  Browser on_b(b.port);
  on_b.SetCookie("access_token", admin.Cookie("access_token"));
  ASSERT_TRUE(Eventually([&] { return on_b.Get("/api/v1/hosts").status == 200; }, 60s))
      << b.proc->ErrSoFar();

  // A's machine on B: listed, seen lately, and its samples stored under B's row for it.
  auto a_on_b = [&]() -> json {
    json hosts = Body(on_b.Get("/api/v1/hosts"));
    for (const auto& h : hosts.value("hosts", json::array())) {
      if (h.value("mac_address", "") == kOtherMAC) return h;
    }
    return json();
  };
  std::string first_seen;
  ASSERT_TRUE(Eventually(
      [&] {
        json h = a_on_b();
        if (h.is_null() || h.value("last_seen", "").starts_with("0001")) return false;
        first_seen = h.value("last_seen", "");
        return !first_seen.empty() && !first_seen.starts_with("1970");
      },
      90s))
      << Body(on_b.Get("/api/v1/hosts")).dump()
      << "\nA: " << Body(admin.Get("/api/v1/hosts")).dump();
  const std::uint64_t id = a_on_b().value("id", 0ull);
  ASSERT_GT(id, 1u) << "A's machine is a row of its own on B";
  EXPECT_TRUE(Eventually([&] { return a_on_b().value("last_seen", "") > first_seen; }, 40s))
      << "the last-seen time moves on while A collects";
  // The machine's facts come from its stored samples, as for a machine collected here.
  EXPECT_TRUE(Eventually([&] { return a_on_b().value("cpu_cores", 0) > 0; }, 30s))
      << a_on_b().dump();
  EXPECT_TRUE(Eventually(
      [&] {
        json cpu = Body(on_b.Get("/api/v1/cpu?hours=1&host_id=" + std::to_string(id)));
        return cpu.value("history", json::array()).size() >= 2;
      },
      30s))
      << on_b.Get("/api/v1/cpu?hours=1&host_id=" + std::to_string(id)).body;

  // B's live stream carries A's snapshots.
  auto conn = Conn::Dial(b.port);
  ASSERT_NE(conn, nullptr);
  const std::string marker = "\"collecting_host_id\":" + std::to_string(id) + ",";
  bool relayed = false;
  conn->Stream(
      "/api/v1/stream", on_b.CookieHeader(),
      [&](const std::string& data) {
        relayed = data.find(marker) != std::string::npos;
        return relayed;
      },
      20s);
  EXPECT_TRUE(relayed);

  // Bad posts: refused with their reasons, and nothing of them stored.
  auto sign = [&](std::int64_t ts, const std::string& cluster, const std::string& body) {
    return cluster::bridge::Sign(secret, ts, cluster, body);
  };
  const std::string unknown = PeerBatch("02:00:00:00:00:99", "ghost");
  auto [bomb, bomb_ok] = cluster::bridge::Gzip(std::string(100u << 20, '{'));
  ASSERT_TRUE(bomb_ok);
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;
    int status;
    std::string error;  // a prefix
  };
  const std::int64_t ts = NowNs();
  const std::string ts_text = std::to_string(ts);
  // A batch of this cluster names its sending node and carries that node's own signature.
  const std::string a_key = NodeKeyFile(a.dir.Path());
  ASSERT_FALSE(a_key.empty());
  auto as_a = [&](HeaderList headers) {
    headers.emplace_back("X-Bridge-Node-ID", "a");
    return WithNodeSignature(std::move(headers), a_key, "a", "X-Bridge-Signature",
                             "X-Bridge-Node-Signature");
  };
  const Case cases[] = {
      {"unsigned",
       {{"X-Bridge-Timestamp", ts_text}, {"X-Bridge-Cluster-ID", "c1"}},
       unknown,
       401,
       "bridge: missing signature header"},
      {"no cluster id",
       {{"X-Bridge-Timestamp", ts_text}, {"X-Bridge-Signature", sign(ts, "c1", unknown)}},
       unknown,
       400,
       "missing sender cluster id header"},
      {"no timestamp",
       {{"X-Bridge-Cluster-ID", "c1"}, {"X-Bridge-Signature", sign(ts, "c1", unknown)}},
       unknown,
       400,
       "invalid timestamp header"},
      {"wrong signature",
       {{"X-Bridge-Timestamp", ts_text},
        {"X-Bridge-Cluster-ID", "c1"},
        {"X-Bridge-Signature", sign(ts, "c1", unknown + " ")}},
       unknown,
       401,
       "bridge: signature mismatch"},
      {"signed for another cluster id",
       {{"X-Bridge-Timestamp", ts_text},
        {"X-Bridge-Cluster-ID", "c2"},
        {"X-Bridge-Signature", sign(ts, "c2", unknown)}},
       unknown,
       401,
       "cross-cluster metric stream not enabled"},
      {"stale",
       {{"X-Bridge-Timestamp", std::to_string(ts - 301'000'000'000)},
        {"X-Bridge-Cluster-ID", "c1"},
        {"X-Bridge-Signature", sign(ts - 301'000'000'000, "c1", unknown)}},
       unknown,
       401,
       "bridge: timestamp out of allowed clock skew"},
      {"gzip garbage",
       as_a({{"X-Bridge-Timestamp", ts_text},
             {"X-Bridge-Cluster-ID", "c1"},
             {"X-Bridge-Signature", sign(ts, "c1", "not gzip")},
             {"Content-Encoding", "gzip"}}),
       "not gzip", 400, "decompress: "},
      {"inflates to 100 MB",
       as_a({{"X-Bridge-Timestamp", ts_text},
             {"X-Bridge-Cluster-ID", "c1"},
             {"X-Bridge-Signature", sign(ts, "c1", bomb)},
             {"Content-Encoding", "gzip"}}),
       bomb, 400, "decompress: gzip: decompressed body exceeds the limit"},
      {"not a batch",
       as_a({{"X-Bridge-Timestamp", ts_text},
             {"X-Bridge-Cluster-ID", "c1"},
             {"X-Bridge-Signature", sign(ts, "c1", "[1,2]")}}),
       "[1,2]", 400, "decode batch: "},
      {"unknown host",
       as_a({{"X-Bridge-Timestamp", ts_text},
             {"X-Bridge-Cluster-ID", "c1"},
             {"X-Bridge-Signature", sign(ts, "c1", unknown)}}),
       unknown, 200, ""},
  };
  // B adopts the cluster's secret a little after it joined.
  ASSERT_TRUE(Eventually(
      [&] {
        return b.Call("POST", "/api/v1/cluster/metrics", unknown, cases[9].headers).status == 200;
      },
      60s));
  for (const Case& c : cases) {
    auto r = b.Call("POST", "/api/v1/cluster/metrics", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(r).value("ok", false), true) << c.name;
    } else {
      EXPECT_TRUE(Body(r).value("error", "").starts_with(c.error)) << c.name << ": " << r.body;
    }
  }
  for (const auto& h : Body(on_b.Get("/api/v1/hosts")).value("hosts", json::array())) {
    EXPECT_NE(h.value("mac_address", ""), "02:00:00:00:00:99") << "no row for an unknown host";
  }
}

// A server started as a cluster's first node with no token secrets gets them from the setup
// wizard; its metric stream checks the other nodes' batches with them from then on, not with
// the none it was started with.
TEST(MetricStreamE2ETest, ALeaderSetUpThroughTheWizardTakesTheBatchesSignedWithItsSecret) {
  Node a;
  a.Start({{"RAFT_ENABLED", "true"},
           {"RAFT_CLUSTER_ID", "c1"},
           {"RAFT_NODE_ID", "a"},
           {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
           {"RAFT_BOOTSTRAP", "true"}});
  Browser wizard(a.port);
  Reply config = wizard.Get("/api/v1/setup/config");
  ASSERT_EQ(config.status, 200) << config.body;
  json values = Body(config)["data"]["config"];
  const std::string secret = "wizard-leader-access-secret-0123456789abcdef";
  values["jwt_secret"] = secret;
  values["refresh_secret"] = "wizard-leader-refresh-secret-0123456789abcdef";
  auto done = wizard.Post("/api/v1/setup/complete", json{{"config", values},
                                                         {"admin_email", "admin@example.com"},
                                                         {"admin_password", "adminpass1"}}
                                                        .dump());
  ASSERT_EQ(done.status, 200) << done.body << a.proc->ErrSoFar();

  const std::string batch = PeerBatch("02:00:00:00:00:98", "peer");
  Reply r;
  EXPECT_TRUE(Eventually(
      [&] {
        const std::int64_t ts = NowNs();
        r = a.Call(
            "POST", "/api/v1/cluster/metrics", batch,
            WithNodeSignature(
                {{"X-Bridge-Timestamp", std::to_string(ts)},
                 {"X-Bridge-Cluster-ID", "c1"},
                 {"X-Bridge-Node-ID", "a"},
                 {"X-Bridge-Signature", cluster::bridge::Sign(secret, ts, "c1", batch)}},
                NodeKeyFile(a.dir.Path()), "a", "X-Bridge-Signature", "X-Bridge-Node-Signature"));
        return r.status == 200;
      },
      30s))
      << r.status << " " << r.body;
}

}  // namespace
}  // namespace keldra::e2e
