// The gateway through the real server: its endpoints and their answers, and in a cluster of
// three the rule that only the gateway node writes Traefik's files.
#include <filesystem>

#include "cluster_nodes.h"
#include "lib/crypto/sha256.h"

namespace keldra::e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class GatewayE2ETest : public ServerFixture {};

TEST_F(GatewayE2ETest, AnAdministratorConfiguresTheGatewayAndItsRoutes) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  EXPECT_EQ(Get("/api/v1/gateway").status, 401);

  json state = Body(admin.Get("/api/v1/gateway"));
  EXPECT_EQ(state["config"]["enabled"], false);
  EXPECT_EQ(state["routes"], json::array());
  // Whether this node can run a managed Traefik depends on the machine the test runs on.
  EXPECT_EQ(state["capabilities"]["can_manage"],
            !state["capabilities"].value("manage_kind", "").empty());
  EXPECT_EQ(state["capabilities"]["local_host_id"], 1);

  auto bad = admin.Do("PUT", "/api/v1/gateway/config", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad), json({{"code", "validation_error"}, {"error", "invalid config body"}}));

  // External mode on this machine (host 1), into a directory of the test's.
  const std::string dynamic = dir_.Join("traefik-dynamic");
  auto set = admin.Do("PUT", "/api/v1/gateway/config", ExternalGatewayConfig(dynamic));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_FALSE(Body(set)["config"].contains("node_host_id"));

  auto refused = admin.Post("/api/v1/gateway/routes",
                            R"({"domain":"bad domain","target_host":"10.0.0.5","target_port":80})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused), json({{"code", "validation_error"},
                                 {"error",
                                  "validation error: domain must be a valid hostname (optionally "
                                  "*.wildcard)"}}));
  auto created = admin.Post(
      "/api/v1/gateway/routes",
      R"({"name":"app","domain":"app.example.com","target_host":"10.0.0.5","target_port":8080})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Body(created)["route"]["route_id"];
  EXPECT_EQ(Body(created)["route"]["public_url"], "https://app.example.com");
  auto twice = admin.Post("/api/v1/gateway/routes",
                          R"({"domain":"app.example.com","target_host":"h","target_port":1})");
  EXPECT_EQ(Body(twice).value("error", ""),
            "validation error: app.example.com is already routed (app)");
  // Texts the proxy's files cannot hold are refused with the member's name.
  auto templated =
      admin.Post("/api/v1/gateway/routes",
                 R"({"domain":"t.example.com","target_host":"10.0.0.5",)"
                 R"("target_port":80,"response_headers":"X-Env: {{ env \"HOME\" }}"})");
  EXPECT_EQ(templated.status, 400);
  EXPECT_EQ(Body(templated).value("error", ""),
            "validation error: response_headers holds \"{{\" or \"}}\", which the proxy reads as "
            "a template");
  auto bell = admin.Post("/api/v1/gateway/blocks", R"({"cidr":"203.0.113.9","reason":"a\u0007"})");
  EXPECT_EQ(bell.status, 400);
  EXPECT_EQ(Body(bell).value("error", ""),
            "validation error: reason holds a control character (U+0007)");

  // The write wakes the materializer: the file is there at once, not at the next tick.
  const fs::path file = fs::path(dynamic) / "keldra.yml";
  EXPECT_TRUE(Eventually(
      [&] {
        return fs::exists(file) &&
               ReadFile(file.string()).find("app.example.com") != std::string::npos;
      },
      30s))
      << Body(admin.Get("/api/v1/gateway"))["status"].dump();
  json files = Body(admin.Get("/api/v1/gateway/files"));
  ASSERT_EQ(files["files"].size(), 2u) << files.dump();
  EXPECT_EQ(files["files"][0]["path"], file.string());
  EXPECT_EQ(files["files"][1]["missing"], true);

  auto unknown = admin.Do("PUT", "/api/v1/gateway/routes/000000000000",
                          R"({"domain":"x.example.com","target_host":"h","target_port":1})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Body(unknown), json({{"code", "not_found"}, {"error", "route not found"}}));
  EXPECT_EQ(admin.Do("PUT", "/api/v1/gateway/routes/" + id, "[]").status, 400);
  auto gone = admin.Do("DELETE", "/api/v1/gateway/routes/000000000000");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(Body(gone), json({{"status", "deleted"}}));

  // Imports: the document's limits, a dry run that writes nothing, then the import itself.
  auto blank = admin.Post("/api/v1/gateway/import", R"({"yaml":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Body(blank), json({{"error", "yaml is required"}}));
  // A document of exactly 1 MiB is read even though its JSON envelope, escaping quotes and
  // line ends, is far larger than the server's bound for other routes; one byte more gets the
  // importer's own refusal, not the server's.
  const std::string head =
      "http:\n  routers:\n    pad: {rule: \"Host(`pad.example.com`)\", service: pad}\n"
      "  services:\n    pad: {loadBalancer: {servers: [{url: \"http://10.0.0.9:80\"}]}}\n";
  std::string padded = head;
  while (padded.size() < 1048576) padded += "# \"quoted\" \\ padding\n";
  padded.resize(1048575);
  padded += "\n";
  ASSERT_EQ(padded.size(), 1048576u);
  const std::string envelope = json{{"yaml", padded}, {"dry_run", true}}.dump();
  ASSERT_GT(envelope.size(), 1048576u + 100000u);
  auto full = admin.Post("/api/v1/gateway/import", envelope);
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
  EXPECT_EQ(Body(full)["created"], 1) << full.body.substr(0, 300);
  auto over =
      admin.Post("/api/v1/gateway/import", json{{"yaml", padded + "#"}, {"dry_run", true}}.dump());
  EXPECT_EQ(over.status, 400) << over.body.substr(0, 300);
  EXPECT_EQ(Body(over), json({{"error", "import document too large (1 MiB max)"}}));
  // Every other route keeps the server's 1 MiB bound.
  auto other = admin.Post("/api/v1/gateway/routes", json{{"name", padded}}.dump());
  EXPECT_EQ(other.status, 413);
  auto unreadable = admin.Post("/api/v1/gateway/import", R"({"yaml":"- a\n- b\n"})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(Body(unreadable).value("code", ""), "validation_error");
  const std::string doc =
      "http:\n  routers:\n    shop: {rule: \"Host(`shop.example.com`)\", service: shop}\n"
      "  services:\n    shop: {loadBalancer: {servers: [{url: \"http://10.0.0.7:8080\"}]}}\n";
  auto dry = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}, {"dry_run", true}}.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(Body(dry)["format"], "traefik");
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway"))["routes"].size(), 1u) << "a dry run writes nothing";
  auto imported = admin.Post("/api/v1/gateway/import", json{{"yaml", doc}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Body(imported)["created"], 1) << imported.body;
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway"))["routes"].size(), 2u);

  ASSERT_EQ(admin.Do("DELETE", "/api/v1/gateway/routes/" + id).status, 200);
  ASSERT_EQ(admin
                .Do("DELETE",
                    "/api/v1/gateway/routes/" + Body(imported)["routes"][0].value("route_id", ""))
                .status,
            200);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(file); }, 30s))
      << "no router left: the generated file goes";
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway/blocks")), json({{"blocks", json::array()}}));

  // A block's answer is the row as stored: the id and update time the list shows, and a second
  // block of the same range replaces it under the same ids.
  auto blocked = admin.Post("/api/v1/gateway/blocks", R"({"cidr":"203.0.113.9","reason":"scan"})");
  ASSERT_EQ(blocked.status, 201) << blocked.body;
  const json stored = Body(admin.Get("/api/v1/gateway/blocks"))["blocks"];
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  const json answered = Body(blocked)["block"];
  EXPECT_NE(answered.value("id", 0), 0) << answered.dump();
  EXPECT_NE(answered.value("updated_at", ""), "1970-01-01T00:00:00Z") << answered.dump();
  EXPECT_EQ(answered, stored[0]);
  auto again = admin.Post("/api/v1/gateway/blocks", R"({"cidr":"203.0.113.9/32","reason":"more"})");
  ASSERT_EQ(again.status, 201) << again.body;
  const json replaced = Body(again)["block"];
  EXPECT_EQ(replaced["id"], answered["id"]);
  EXPECT_EQ(replaced["block_id"], answered["block_id"]);
  EXPECT_EQ(replaced, Body(admin.Get("/api/v1/gateway/blocks"))["blocks"][0]);
  ASSERT_EQ(admin.Do("DELETE", "/api/v1/gateway/blocks/" + answered.value("block_id", "")).status,
            200);
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway/blocks")), json({{"blocks", json::array()}}));
}

// The gateway's ports and stream ports leave the stack's own alone (the dashboard's, the Raft
// port, SSH's), Docker's own two networks are no network to join, and a target host the proxy's
// files could not carry is refused when written, naming it, never stored and silently left out.
TEST_F(GatewayE2ETest, TheGatewayLeavesTheStacksOwnPortsAlone) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const std::string dashboard = std::to_string(port_);

  struct ConfigCase {
    std::string name;
    json config;
    std::string error;  // empty: accepted
  } configs[] = {
      {"http on the dashboard's port",
       {{"mode", "managed"}, {"http_port", port_}},
       "validation error: http port " + dashboard +
           " is taken by the dashboard on the gateway "
           "node"},
      {"https on the Raft port",
       {{"mode", "managed"}, {"https_port", 7000}},
       "validation error: https port 7000 is taken by the cluster's Raft traffic on the gateway "
       "node"},
      {"http on SSH's",
       {{"mode", "managed"}, {"http_port", 22}},
       "validation error: http port 22 is taken by SSH on the gateway node"},
      {"the host network",
       {{"docker_networks", {"proxy", "host"}}},
       "validation error: Docker network \"host\" cannot be joined by the gateway: name a bridge "
       "or overlay network"},
      {"no network",
       {{"docker_networks", {"none"}}},
       "validation error: Docker network \"none\" cannot be joined by the gateway: name a bridge "
       "or overlay network"},
      {"ports and a network of its own",
       {{"mode", "managed"},
        {"http_port", 8081},
        {"https_port", 8443},
        {"docker_networks", {"proxy"}}},
       ""},
  };
  for (const ConfigCase& c : configs) {
    SCOPED_TRACE(c.name);
    json body = c.config;
    body["enabled"] = false;
    auto r = admin.Do("PUT", "/api/v1/gateway/config", body.dump());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r), json({{"code", "validation_error"}, {"error", c.error}}));
  }

  struct RouteCase {
    std::string name;
    json route;
    std::string error;  // empty: created
  } routes[] = {
      {"stream on the dashboard's port",
       {{"mode", "stream"},
        {"listen_port", port_},
        {"target_host", "10.0.0.5"},
        {"target_port", 80}},
       "validation error: public port " + dashboard +
           " is taken by the dashboard on the gateway "
           "node"},
      {"stream on the Raft port",
       {{"mode", "stream"}, {"listen_port", 7000}, {"target_host", "10.0.0.5"}, {"target_port", 1}},
       "validation error: public port 7000 is taken by the cluster's Raft traffic on the gateway "
       "node"},
      {"stream on SSH's",
       {{"mode", "stream"}, {"listen_port", 22}, {"target_host", "10.0.0.5"}, {"target_port", 22}},
       "validation error: public port 22 is taken by SSH on the gateway node"},
      {"a host with its port",
       {{"domain", "a.example.com"}, {"target_host", "10.0.0.5:8080"}, {"target_port", 80}},
       "validation error: target host \"10.0.0.5:8080\" is not a host name or an IP address"},
      {"a host with a dollar",
       {{"mode", "stream"}, {"listen_port", 5433}, {"target_host", "db$1"}, {"target_port", 5432}},
       "validation error: target host \"db$1\" is not a host name or an IP address"},
      {"a label starting with a hyphen",
       {{"domain", "b.example.com"}, {"target_host", "-db.lan"}, {"target_port", 80}},
       "validation error: target host \"-db.lan\" is not a host name or an IP address"},
      {"a stream of its own",
       {{"mode", "stream"},
        {"listen_port", 5432},
        {"target_host", "db.lan"},
        {"target_port", 5432}},
       ""},
      {"an IPv6 target",
       {{"domain", "c.example.com"}, {"target_host", "fd00::5"}, {"target_port", 80}},
       ""},
  };
  for (const RouteCase& c : routes) {
    SCOPED_TRACE(c.name);
    auto r = admin.Post("/api/v1/gateway/routes", c.route.dump());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Body(r), json({{"code", "validation_error"}, {"error", c.error}}));
  }
  EXPECT_EQ(Body(admin.Get("/api/v1/gateway"))["routes"].size(), 2u);
}

// Whoever can write into Traefik's directory can plant links under the names the server
// writes and shows: the server neither writes through them nor shows what they point at.
TEST_F(GatewayE2ETest, TheGatewayFilesAreNeverWrittenOrShownThroughAPlantedLink) {
  Start(WithSecrets({}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  const fs::path dynamic = dir_.Join("planted");
  fs::create_directories(dynamic);
  const std::string victim = dir_.WriteFile("victim", "private: keep\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(victim, dynamic / "keldra.yml.tmp");
  fs::create_symlink(victim, dynamic / "keldra-blocks.yml");

  auto set = admin.Do("PUT", "/api/v1/gateway/config", ExternalGatewayConfig(dynamic.string()));
  ASSERT_EQ(set.status, 200) << set.body;
  auto created = admin.Post(
      "/api/v1/gateway/routes",
      R"({"name":"app","domain":"app.example.com","target_host":"10.0.0.5","target_port":8080})");
  ASSERT_EQ(created.status, 201) << created.body;
  const fs::path file = dynamic / "keldra.yml";
  ASSERT_TRUE(Eventually(
      [&] {
        return fs::is_regular_file(fs::symlink_status(file)) &&
               ReadFile(file.string()).find("app.example.com") != std::string::npos;
      },
      30s))
      << Body(admin.Get("/api/v1/gateway"))["status"].dump();
  EXPECT_EQ(ReadFile(victim), "private: keep\n");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dynamic / "keldra.yml.tmp")));

  json files = Body(admin.Get("/api/v1/gateway/files"))["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_NE(files[0].value("content", "").find("app.example.com"), std::string::npos);
  EXPECT_EQ(files[1].value("content", ""), "") << files[1].dump();
  EXPECT_EQ(files[1].value("note", "").rfind("not shown: ", 0), 0u) << files[1].dump();
  // A file of the same name that the server did not write is not shown either.
  fs::remove(dynamic / "keldra-blocks.yml");
  fs::copy_file(victim, dynamic / "keldra-blocks.yml");
  files = Body(admin.Get("/api/v1/gateway/files"))["files"];
  EXPECT_EQ(files[1].value("content", ""), "") << files[1].dump();
}

// Three machines: a route posted on a follower is rendered on the gateway node only, and moving
// the gateway node moves the files.
TEST(GatewayClusterE2ETest, OnlyTheGatewayNodeRendersAndTheFilesFollowIt) {
  const std::string macs[] = {"52:54:00:3a:7d:01", "52:54:00:3a:7d:02", "52:54:00:3a:7d:03"};
  testing::TempDir etc[3];
  Node nodes[3];
  const int a_raft = testing::FreePort();
  std::map<std::string, std::string> a_env = OtherMachine(etc[0], macs[0], "gw-a");
  a_env.insert({{"JWT_SECRET", "gateway-a-access-secret-0123456789abcdef"},
                {"REFRESH_SECRET", "gateway-a-refresh-secret-0123456789abcdef"},
                {"RAFT_ENABLED", "true"},
                {"RAFT_CLUSTER_ID", "g1"},
                {"RAFT_NODE_ID", "a"},
                {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(a_raft)},
                {"RAFT_BOOTSTRAP", "true"}});
  nodes[0].Start(a_env);
  Browser admin(nodes[0].port);
  ASSERT_EQ(
      admin
          .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  for (int i = 1; i < 3; ++i) {
    auto token =
        Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
    ASSERT_FALSE(token.empty());
    nodes[i].Start(OtherMachine(etc[i], macs[i], i == 1 ? "gw-b" : "gw-c"));
    auto joined = JoinThroughSetup(nodes[i], nodes[0], token, i == 1 ? "b" : "c");
    ASSERT_EQ(joined.status, 200) << joined.body << nodes[i].proc->ErrSoFar();
  }
  Browser on_c(nodes[2].port);
  on_c.SetCookie("access_token", admin.Cookie("access_token"));
  ASSERT_TRUE(Eventually([&] { return on_c.Get("/api/v1/gateway").status == 200; }, 90s))
      << nodes[2].proc->ErrSoFar();

  auto file = [&](int i) {
    return fs::path(nodes[i].dir.Path()) / "traefik" / "dynamic" / "keldra.yml";
  };
  auto rendered = [&](int i) {
    return fs::exists(file(i)) &&
           ReadFile(file(i).string()).find("app.example.com") != std::string::npos;
  };
  auto set_gateway = [&](const std::string& mac) {
    auto r = admin.Do("PUT", "/api/v1/gateway/config",
                      json{{"enabled", true},
                           {"mode", "managed"},
                           {"node_mac", mac},
                           {"acme_enabled", true},
                           {"acme_email", "ops@example.com"}}
                          .dump());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  set_gateway(macs[1]);
  // The certificates Traefik obtained on the gateway node travel sealed to the other nodes,
  // which take them once they know the gateway node's machine.
  for (Browser* on : {&admin, &on_c}) {
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& h : Body(on->Get("/api/v1/hosts")).value("hosts", json::array())) {
            if (h.value("mac_address", "") == macs[1]) return true;
          }
          return false;
        },
        90s));
  }
  const std::string store = R"({"le":{"Account":{"Email":"ops@example.com"},"Certificates":[]}})";
  testing::TempDir staging;
  const std::string written = staging.WriteFile("acme.json", store);
  fs::create_directories(fs::path(nodes[1].dir.Path()) / "traefik" / "acme");
  fs::copy_file(written, fs::path(nodes[1].dir.Path()) / "traefik" / "acme" / "acme.json");
  auto replica = [&](int i) {
    return fs::path(nodes[i].dir.Path()) / "traefik" / "acme-replica.sealed";
  };
  for (int i : {0, 2}) {
    EXPECT_TRUE(Eventually(
        [&] {
          const fs::path hash = replica(i).string() + ".hash";
          return fs::exists(hash) && ReadFile(hash.string()) == crypto::Sha256Hex(store);
        },
        90s))
        << nodes[1].proc->ErrSoFar() << nodes[i].proc->ErrSoFar();
    EXPECT_EQ(fs::status(replica(i)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadFile(replica(i).string()).find("Certificates"), std::string::npos)
        << "sealed, never in plain";
    EXPECT_FALSE(fs::exists(fs::path(nodes[i].dir.Path()) / "traefik" / "acme" / "acme.json"));
  }
  // Posted on a follower, written through the log.
  ASSERT_TRUE(Eventually(
      [&] {
        return on_c.Post("/api/v1/gateway/routes",
                         R"({"name":"app","domain":"app.example.com","target_host":"10.0.0.5",)"
                         R"("target_port":8080})")
                   .status == 201;
      },
      60s))
      << nodes[2].proc->ErrSoFar();
  EXPECT_TRUE(Eventually([&] { return rendered(1); }, 60s)) << nodes[1].proc->ErrSoFar();
  EXPECT_FALSE(fs::exists(file(0)));
  EXPECT_FALSE(fs::exists(file(2)));
  json status = Body(admin.Get("/api/v1/gateway"))["status"];
  EXPECT_EQ(status["is_gateway_node"], false) << status.dump();

  // The same domain from another node is refused.
  auto twice = admin.Post("/api/v1/gateway/routes",
                          R"({"domain":"app.example.com","target_host":"h","target_port":1})");
  EXPECT_EQ(twice.status, 400) << twice.body;

  set_gateway(macs[2]);
  EXPECT_TRUE(Eventually([&] { return rendered(2) && !fs::exists(file(1)); }, 60s))
      << nodes[2].proc->ErrSoFar();
  EXPECT_FALSE(fs::exists(file(0)));

  // The new gateway node starts the proxy with the certificates it holds. Only a node whose
  // proxy the deployment controller runs provisions one; elsewhere managed mode is refused.
  const json caps = Body(on_c.Get("/api/v1/gateway"))["capabilities"];
  const fs::path restored = fs::path(nodes[2].dir.Path()) / "traefik" / "acme" / "acme.json";
  if (caps.value("manage_kind", "") == "docker") {
    EXPECT_TRUE(Eventually(
        [&] { return fs::exists(restored) && ReadFile(restored.string()) == store; }, 60s))
        << nodes[2].proc->ErrSoFar();
    EXPECT_EQ(fs::status(restored).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  } else {
    EXPECT_FALSE(fs::exists(restored)) << caps.dump();
  }
}

// A server used on its own first: its routes and blocks go into the log once it starts a cluster,
// so a node that joins later serves them as the gateway node. When that node leaves, the cluster
// says so on every page instead of going on naming it.
TEST(GatewayClusterE2ETest, RoutesMadeBeforeTheClusterReachAGatewayNodeThatJoinsLater) {
  const std::string macs[] = {"52:54:00:3a:7e:01", "52:54:00:3a:7e:02"};
  testing::TempDir etc[2];
  Node a, b;
  {
    std::ofstream env(a.dir.Join(".env"));
    env << "JWT_SECRET=early-a-access-secret-0123456789abcdef\n"
           "REFRESH_SECRET=early-a-refresh-secret-0123456789abcdef\n";
  }
  std::map<std::string, std::string> a_env = OtherMachine(etc[0], macs[0], "early-a");
  a_env.insert(
      {{"KELDRA_RAFT_PORT", std::to_string(testing::FreePort())}, {"KELDRA_IPV4", "127.0.0.1"}});
  a.Start(a_env);
  Browser admin(a.port);
  ASSERT_EQ(SignUpAdmin(admin), 200);
  auto route = admin.Post(
      "/api/v1/gateway/routes",
      R"({"name":"early","domain":"early.example.com","target_host":"10.0.0.5","target_port":80})");
  ASSERT_EQ(route.status, 201) << route.body;
  auto block = admin.Post("/api/v1/gateway/blocks", R"({"cidr":"198.51.100.0/24"})");
  ASSERT_EQ(block.status, 201) << block.body;

  auto started = admin.Post("/api/v1/cluster/start", R"({"node_id":"a"})");
  ASSERT_EQ(started.status, 200) << started.body << a.proc->ErrSoFar();
  ASSERT_TRUE(Eventually(
      [&] { return a.Call("GET", "/api/v1/raft/ping").Header("x-raft-state") == "Leader"; }, 30s))
      << a.proc->ErrSoFar();
  auto token =
      Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  ASSERT_FALSE(token.empty());
  b.Start(OtherMachine(etc[1], macs[1], "early-b"));
  auto joined = JoinThroughSetup(b, a, token, "b");
  ASSERT_EQ(joined.status, 200) << joined.body << b.proc->ErrSoFar();

  auto set = admin.Do("PUT", "/api/v1/gateway/config",
                      json{{"enabled", true}, {"mode", "managed"}, {"node_mac", macs[1]}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  const fs::path dynamic = fs::path(b.dir.Path()) / "traefik" / "dynamic";
  auto holds = [&](const fs::path& file, const std::string& text) {
    return fs::exists(file) && ReadFile(file.string()).find(text) != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return holds(dynamic / "keldra.yml", "early.example.com"); }, 120s))
      << a.proc->ErrSoFar() << b.proc->ErrSoFar();
  EXPECT_TRUE(
      Eventually([&] { return holds(dynamic / "keldra-blocks.yml", "198.51.100.0/24"); }, 60s))
      << b.proc->ErrSoFar();

  // The gateway node leaves: the leader drops it from the configuration, and the page and the
  // checks of the node that stays say that no node runs the gateway and what to do. Until then
  // the node that stays sees it alive.
  EXPECT_TRUE(Eventually(
      [&] {
        return Body(admin.Get("/api/v1/gateway"))
                   .value("gateway_node", json::object())
                   .value("state", "") == "ok";
      },
      90s))
      << Body(admin.Get("/api/v1/gateway")).dump();
  Browser on_b(b.port);
  on_b.SetCookie("access_token", admin.Cookie("access_token"));
  ASSERT_TRUE(Eventually([&] { return on_b.Post("/api/v1/raft/leave", "").status == 200; }, 60s))
      << b.proc->ErrSoFar();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dynamic / "keldra.yml"); }, 30s));
  json node;
  EXPECT_TRUE(Eventually(
      [&] {
        node = Body(admin.Get("/api/v1/gateway")).value("gateway_node", json::object());
        return node.value("state", "") == "gone";
      },
      90s))
      << node.dump() << a.proc->ErrSoFar();
  EXPECT_NE(node.value("message", "").find("early-b left the cluster"), std::string::npos)
      << node.dump();
  const json cfg = Body(admin.Get("/api/v1/gateway"))["config"];
  EXPECT_EQ(cfg.value("node_mac", ""), "") << cfg.dump();
  EXPECT_EQ(cfg.value("enabled", false), true) << "only the node is dropped";
  const json problems = Body(admin.Get("/api/v1/gateway/preflight")).value("problems", json());
  EXPECT_NE(problems.dump().find("early-b left the cluster"), std::string::npos) << problems;
}

}  // namespace
}  // namespace keldra::e2e
