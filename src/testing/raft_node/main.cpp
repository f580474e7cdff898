// A small server around the consensus runtime for multi-process tests and benchmarks: one node
// with its own SQLite database holding every replicated table, activated as the server activates
// it, with the forward endpoint and test routes (replicated writes of settings, accounts and
// hosts, connectors and gateway routes and blocks; membership; the status). Configured through the
// environment; see RaftCluster.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connectorsraft/connectorsraft.h"
#include "auth/users/commands.h"
#include "auth/users/repository.h"
#include "auth/users/tables.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/restore.h"
#include "cluster/raft/activation.h"
#include "cluster/raft/applied_index_store.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/forward.h"
#include "cluster/raft/node.h"
#include "cluster/raft/replicator.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "gateway/model/commands.h"
#include "gateway/model/repository.h"
#include "lib/base/strings.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/raft/transport_key.h"
#include "lib/record/json.h"
#include "testing/replicated_state.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
namespace raft = cluster::raft;

// An unset variable reads the same as an empty one, so the empty() checks below cover both.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// KD_PEERS: "id@raft-address@http-url" items joined by ",".
struct PeerSpec {
  std::string id, raft_addr, url;
};

// An item that does not split into exactly three parts is dropped without an error, so an "@"
// inside the URL would lose that peer.
std::vector<PeerSpec> Peers() {
  std::vector<PeerSpec> out;
  for (const auto& item : strings::SplitList(Env("KD_PEERS"), ",")) {
    auto parts = strings::Split(item, "@");
    if (parts.size() == 3) {
      out.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
    }
  }
  return out;
}

// The catalog rows that self-advertising would write: peers find each other's URLs in it.
Status SeedCatalog(db::Database& db, const std::string& cluster_id,
                   const std::vector<PeerSpec>& peers) {
  // The conflict key is the cluster and node id, so a restart on the same database refreshes a
  // peer's URL and time instead of adding a second row.
  static const std::string kUpsert =
      db::UpsertSQL("peer_node_advertise", {"cluster_id", "node_id", "url", "updated_at"},
                    {"cluster_id", "node_id"}, {"url", "updated_at"});
  return db.With([&](db::Session& s) -> Status {
    for (const auto& p : peers) {
      // soci::use binds by reference, so the values are copied into locals that live until the
      // statement has run at the end of the expression.
      std::string c = cluster_id, n = p.id, u = p.url;
      long long at = db::StoredTime(std::chrono::system_clock::now());
      s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url"),
          soci::use(at, "updated_at");
    }
    return Ok();
  });
}

// Start-up order matters: tables, catalog rows, transport key and the own host row are in place
// before Activate starts the node, and the commands are registered before the appliers receive
// them. A failed step logs and returns 1; after a stop signal the result is 0.
int Run() {
  log::Logger logger(log::Options{.level = log::Level::kInfo, .prefix = "raftnode"});
  cluster::raft::RaftConfig cfg;
  cfg.Enabled = true;
  cfg.ClusterID = Env("KD_CLUSTER_ID");
  cfg.NodeID = Env("KD_NODE_ID");
  cfg.BindAddr = Env("KD_RAFT_BIND");
  cfg.DataDir = Env("KD_DATA_DIR");
  cfg.Bootstrap = Env("KD_BOOTSTRAP") == "true";
  // The same list serves twice: id and consensus address go into the node's configuration, id and
  // URL into the catalog.
  auto peers = Peers();
  for (const auto& p : peers) cfg.Peers.push_back({p.id, p.raft_addr});
  // Authenticates nothing by itself here: it is handed to both the forwarding and the receiving
  // side below, and it doubles as the seal key when KD_SEAL_KEY is empty.
  std::string secret = Env("KD_SECRET");
  // The key this node seals the token secrets under at rest: a server's own start-up secret,
  // different on every node.
  const std::string seal_key = Env("KD_SEAL_KEY").empty() ? secret : Env("KD_SEAL_KEY");
  int http_port = std::atoi(Env("KD_HTTP_PORT").c_str());

  // A DSN takes precedence; KD_DB is read only when KD_DB_DSN is empty.
  auto db = Env("KD_DB_DSN").empty()
                ? db::Database::OpenSQLite(Env("KD_DB"))
                : db::Database::OpenPostgres(Env("KD_DB_DSN"), {.max_open = 4, .max_idle = 2});
  if (!db) {
    logger.Error("open database", {{"err", db.error()}});
    return 1;
  }
  // The apply-state and connector tables are appended to the shared test list, so they are
  // migrated in the same loop, before any repository touches them.
  auto tables = testing::ReplicatedStateTables();
  tables.push_back(raft::RaftApplyStateTable());
  tables.push_back(connectors::registry::ConnectorsTable());
  for (const auto& t : tables) {
    if (auto st = db::AutoMigrate(**db, t); !st) {
      logger.Error("migrate", {{"err", st.error()}});
      return 1;
    }
  }
  if (auto st = SeedCatalog(**db, cfg.ClusterID, peers); !st) {
    logger.Error("seed catalog", {{"err", st.error()}});
    return 1;
  }

  // Stands in for the join reply: the cluster's transport key, installed before the node starts.
  if (auto hex = Env("KD_TRANSPORT_KEY"); !hex.empty()) {
    // A key that does not decode ends the process before the data directory is handed to
    // InstallTransportKey. With the variable empty this whole step is skipped.
    auto key = keldra::raft::DecodeTransportKey(hex);
    if (!key) {
      logger.Error("transport key", {{"err", key.error()}});
      return 1;
    }
    if (auto st = keldra::raft::InstallTransportKey(cfg.DataDir, *key); !st) {
      logger.Error("transport key", {{"err", st.error()}});
      return 1;
    }
  }

  // This machine's own row 1, as the host registry registers it at start.
  auto local_hosts = cluster::hosts::NewRepository(**db);
  // This goes through a repository without the command clock, since the row is the node's own
  // local write and not a replicated command.
  cluster::hosts::HostInfo self;
  self.Name = cfg.NodeID;
  self.MacAddress = Env("KD_SELF_MAC");
  // Without KD_SELF_MAC no own row is written, and the restore hook below then gets an empty MAC.
  if (!self.MacAddress.empty()) {
    if (auto st = local_hosts->UpsertLocalHost(Context::Background(), self); !st) {
      logger.Error("register own host", {{"err", st.error()}});
      return 1;
    }
  }

  // The appliers' repositories stamp rows with the command's time.
  raft::CommandClock command_clock;
  // A second host repository, this one on the command clock. The same clock object also goes to
  // the applier environment and to Activate, so the side that sets the time and the repositories
  // that stamp rows with it must keep sharing it.
  auto hosts = cluster::hosts::NewRepository(**db, {.clock = &command_clock});
  auto users = auth::users::NewUserRepository(**db, command_clock);
  auto tokens = auth::users::NewRefreshTokenRepository(**db, command_clock);
  auto passkeys = auth::users::NewPasskeyRepository(**db, command_clock);
  auto connector_rows = connectors::registry::NewRepository(**db, command_clock);
  auto route_rows = gateway::NewRepository(**db, command_clock);
  auto block_rows = gateway::NewBlockRepository(**db, command_clock);
  // An unset variable becomes 0 through atoi, which leaves the engine's default in force. The
  // trailing count takes the same number: a threshold of 50 gives 50 for both.
  cfg.SnapshotThreshold = static_cast<unsigned>(std::atoi(Env("KD_SNAPSHOT_THRESHOLD").c_str()));
  cfg.SnapshotTrailing = cfg.SnapshotThreshold;

  // Holds pointers to locals of Run, so the clock and logger have to outlive the registry that the
  // commands are registered in.
  const raft::ApplierEnv env{
      .ClusterID = cfg.ClusterID, .Clock = &command_clock, .Logger = &logger};
  // Each registration below runs only if the one before it succeeded, so `registered` still holds
  // the first failure when it is checked after the chain.
  auto commands = std::make_shared<raft::CommandRegistry>();
  Status registered = cluster::hosts::RegisterCommands(*commands, {env, hosts.get()});
  if (registered) {
    registered =
        auth::users::RegisterCommands(*commands, {env, users.get(), tokens.get(), passkeys.get()});
  }
  if (registered) {
    // The connector commands get the host repository besides their own rows, as a connector delete
    // can ask for its hosts to be removed too.
    registered = connectors::registry::RegisterCommands(
        *commands, {env, connector_rows.get(), hosts.get(), db->get()});
  }
  if (registered) {
    // The lambda copies the database pointer and queries the machine addresses when it is called,
    // so it sees host rows added after this registration.
    registered =
        gateway::RegisterCommands(
            *commands, {env, route_rows.get(), block_rows.get(), db->get(),
                        [d = db->get()] { return cluster::hosts::MachineAddresses(*d); }});
  }
  if (!registered) {
    logger.Error("register commands", {{"err", registered.error()}});
    return 1;
  }

  // The replicator, the forward handler and the membership and status routes all reach the node
  // through this holder, which Activate is given to work on. With the cluster off Activate is not
  // called and the holder stays as it was created.
  auto holder = raft::NewSwappableService();
  // KD_RAFT_OFF: the same server with the cluster off, writing straight to its database (the
  // benchmark's baseline for a replicated write).
  const bool raft_off = Env("KD_RAFT_OFF") == "true";
  // With the cluster off the result is a deliberate failure used as a placeholder: the check below
  // lets it pass, and the forward secret is then not set because there is no node.
  auto activated =
      raft_off
          ? Result<raft::Activation>(Fail(Error("off")))
          : raft::Activate(Context::Background(), holder.get(),
                           {.Logger = logger,
                            .DB = db->get(),
                            .Appliers = {.Logger = &logger,
                                         .DB = db->get(),
                                         .ClusterID = cfg.ClusterID,
                                         .Clock = &command_clock,
                                         .ClusterSecret = [seal_key] { return seal_key; },
                                         .Commands = commands},
                            .Config = cfg,
                            .Restore = {{"hosts", [self](db::Session& s, nlohmann::json& rows) {
                                           // Host row 1 is the member's own machine and so differs
                                           // between members. Rows restored from a snapshot
                                           // therefore go through this hook, which knows this
                                           // node's MAC.
                                           return cluster::hosts::LocalizeRestoredHosts(
                                               s, rows, {self.MacAddress, ""});
                                         }}}});
  if (!activated && !raft_off) {
    logger.Error("start node", {{"err", activated.error()}});
    return 1;
  }
  // The same secret goes to the node here and to the ForwardHandler below, so that what one member
  // forwards matches what another expects. It is not the seal key, which may differ from node to
  // node.
  if (activated) activated->Node->SetForwardSecretProvider([secret] { return secret; });
  raft::Replicator repl(holder.get());
  app::connectorsraft::Replicator connector_repl(repl);
  raft::ForwardHandler forward(
      holder.get(), cfg.ClusterID, [secret] { return secret; }, logger);

  // The handlers capture locals of Run by reference. That holds because Run blocks in sigwait
  // while they serve, and the server, declared after these locals, is destroyed before them.
  http::Router router;
  router.POST(raft::kForwardPath,
              [&](http::Request& req, http::Response& res) { forward.Forward(req, res); });
  router.POST("/test/config", [&](http::Request& req, http::Response& res) {
    // With exceptions off, malformed text parses to a discarded value, which is_object rejects
    // along with arrays and scalars. The other routes that require a body check it the same way.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    // A store is bound to one key, so each request builds its own.
    auto store = raft::NewClusterConfigStore(db->get(), &repl, body.value("key", ""));
    if (auto st = store.Set(Context::Background(), body.value("value", "")); !st) {
      return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    }
    res.SetJSON(200, R"({"ok":true})");
  });
  // Replicated writes timed inside the process, for the commit benchmark: n writes shared by
  // `writers` threads, each writing its share one after another.
  router.POST("/test/bench", [&](http::Request& req, http::Response& res) {
    // Unlike the other routes, a body that is missing or no object is accepted here and means the
    // defaults: 1000 writes by one writer.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    int n = body.is_object() ? body.value("n", 1000) : 1000;
    // At least 1, because the number is both the size of the result vectors and the stride of the
    // write loop, which would not advance with 0.
    int writers = std::max(1, body.is_object() ? body.value("writers", 1) : 1);
    std::string prefix = body.is_object() ? body.value("prefix", "bench") : "bench";
    // The answer is sent only after the last write, which can take far longer than an ordinary
    // request.
    req.ExtendWriteDeadline(10min);
    // One slot per writer, sized before the threads start: each thread touches only its own
    // element, so no lock is needed.
    std::vector<std::vector<std::int64_t>> micros(static_cast<std::size_t>(writers));
    std::vector<std::string> errors(static_cast<std::size_t>(writers));
    auto began = std::chrono::steady_clock::now();
    {
      // The jthreads join when this block ends, so the results and the elapsed time below are read
      // after every writer has finished.
      std::vector<std::jthread> threads;
      for (int w = 0; w < writers; w++) {
        threads.emplace_back([&, w] {
          // Writers interleave by stride: with n = 10 and 3 writers, writer 0 takes 0, 3, 6, 9,
          // writer 1 takes 1, 4, 7 and writer 2 takes 2, 5, 8. No key is written twice in a run.
          for (int i = w; i < n; i += writers) {
            auto store =
                raft::NewClusterConfigStore(db->get(), &repl, prefix + "-" + std::to_string(i));
            // The clock starts after the store is built, so a sample covers the Set call alone.
            auto start = std::chrono::steady_clock::now();
            if (auto st = store.Set(Context::Background(), std::to_string(i)); !st) {
              // A writer gives up at its first failure while the others carry on with their
              // shares.
              errors[static_cast<std::size_t>(w)] = st.error().Message();
              return;
            }
            micros[static_cast<std::size_t>(w)].push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count());
          }
        });
      }
    }
    // Wall time of the whole run, including thread start and join. With several writers the
    // samples overlap, so their sum can exceed it.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count();
    // One failed writer discards all timings; the error reported is that of the lowest-numbered
    // writer that failed.
    for (const auto& e : errors) {
      if (!e.empty()) return res.SetJSON(500, nlohmann::json{{"error", e}}.dump());
    }
    // Samples are joined writer by writer, so their order is not the order in which the writes
    // committed.
    std::vector<std::int64_t> all;
    for (const auto& m : micros) all.insert(all.end(), m.begin(), m.end());
    res.SetJSON(200, nlohmann::json{{"micros", all}, {"elapsed_micros", elapsed}}.dump());
  });
  // Account writes as the account service makes them with the layer on.
  router.POST("/test/user", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    std::string op = body.value("op", ""), email = body.value("email", "");
    Status st = Ok();
    if (op == "upsert") {
      // The hash is passed on as received; this route does no hashing of its own.
      st = auth::users::SubmitUserUpsert(Context::Background(), repl, email, body.value("hash", ""),
                                         body.value("role", "USER"));
    } else if (op == "password") {
      st = auth::users::SubmitUserPasswordChange(Context::Background(), repl, email,
                                                 body.value("hash", ""));
    } else if (op == "delete") {
      st = auth::users::SubmitUserDelete(Context::Background(), repl, email);
    }
    if (!st) return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    res.SetJSON(200, R"({"ok":true})");
  });
  router.POST("/test/host", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    // Hosts are named by MAC in all three operations: a row number would not do, as row 1 is a
    // different machine on each member.
    std::string op = body.value("op", ""), mac = body.value("mac", "");
    Status st = Ok();
    if (op == "upsert") {
      cluster::hosts::HostInfo info;
      info.Name = body.value("name", "");
      info.MacAddress = mac;
      info.IPv4 = body.value("ipv4", "");
      st = cluster::hosts::SubmitHostUpsert(Context::Background(), repl, info);
    } else if (op == "pending") {
      cluster::hosts::HostPendingChange c;
      c.ChangeID = body.value("change_id", "");
      c.HostMAC = mac;
      // A fixed change list: tests choose the change id and the host, not the content.
      c.Changes = R"([{"field":"name","old":"a","new":"b"}])";
      c.Status = "pending";
      st = cluster::hosts::SubmitHostPendingUpsert(Context::Background(), repl, c);
    } else if (op == "delete") {
      st = cluster::hosts::SubmitHostDelete(Context::Background(), repl, mac);
    }
    if (!st) return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    res.SetJSON(200, R"({"ok":true})");
  });
  // Connector writes as the connector service makes them with the layer on.
  router.POST("/test/connector", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    std::string op = body.value("op", "");
    Status st = Ok();
    if (op == "upsert") {
      // The secret is expected in its encrypted form already and is submitted unchanged.
      st = connector_repl.SubmitConnectorUpsert(Context::Background(),
                                                {.Type = body.value("type", "proxmox"),
                                                 .Endpoint = body.value("endpoint", ""),
                                                 .TokenID = body.value("token_id", ""),
                                                 .SecretEnc = body.value("secret_enc", ""),
                                                 .Fingerprint = body.value("fingerprint", ""),
                                                 .PollerNode = body.value("poller_node", ""),
                                                 .Enabled = body.value("enabled", true)});
    } else if (op == "delete") {
      // A connector is identified by type and fingerprint, not by endpoint. Its hosts stay unless
      // remove_hosts is sent as true.
      st = connector_repl.SubmitConnectorDelete(
          Context::Background(), body.value("type", "proxmox"), body.value("fingerprint", ""),
          body.value("remove_hosts", false));
    }
    if (!st) return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    res.SetJSON(200, R"({"ok":true})");
  });
  // Gateway writes as the gateway service makes them with the layer on: the route or block as
  // its JSON (a route's basic-auth lines beside it, as they never appear in JSON).
  router.POST("/test/gateway", [&](http::Request& req, http::Response& res) {
    // ordered_json keeps members in the order they were sent, where plain nlohmann::json would
    // sort them by name.
    auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    std::string op = body.value("op", "");
    Status st = Ok();
    // Decoding may throw on a member of the wrong type. That is answered with 400, apart from the
    // 500 that a failed submission gets.
    try {
      if (op == "route") {
        gateway::Route route;
        // On a non-const object operator[] inserts a missing member, so a body without "route"
        // hands null to FromJson.
        record::FromJson(body["route"], route);
        route.BasicAuthUsers = body.value("basic_auth_users", "");
        st = gateway::SubmitRouteUpsert(Context::Background(), repl, route);
      } else if (op == "route-delete") {
        st = gateway::SubmitRouteDelete(Context::Background(), repl, body.value("route_id", ""));
      } else if (op == "block") {
        gateway::Block block;
        record::FromJson(body["block"], block);
        st = gateway::SubmitBlockUpsert(Context::Background(), repl, block);
      } else if (op == "block-delete") {
        st = gateway::SubmitBlockDelete(Context::Background(), repl, body.value("block_id", ""));
      }
    } catch (const std::exception& e) {
      return res.SetJSON(400, nlohmann::json{{"error", e.what()}}.dump());
    }
    if (!st) {
      // As the gateway service does: a refusal of the appliers is told apart by its type.
      nlohmann::json answer{{"error", st.error().Message()}};
      // The "refusal" member appears only when the error carries a reason, so a test can tell a
      // refused command from another failure by its presence.
      if (auto reason = raft::RefusalOf(st.error())) answer["refusal"] = *reason;
      return res.SetJSON(500, answer.dump());
    }
    res.SetJSON(200, R"({"ok":true})");
  });
  router.POST("/test/add-voter", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    // Membership changes go to the holder directly and not through the replicator, which carries
    // the table writes.
    if (auto st = holder->AddVoter(body.value("id", ""), body.value("addr", "")); !st) {
      return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    }
    res.SetJSON(200, R"({"ok":true})");
  });
  // The cluster's token secrets: set through the log, and read back as this node opens them.
  router.POST("/test/token-secrets", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    // Both secrets travel in one submission, so they are set together.
    if (auto st = repl.SubmitAuthSecretSet(Context::Background(), body.value("jwt", ""),
                                           body.value("refresh", ""));
        !st) {
      return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    }
    res.SetJSON(200, R"({"ok":true})");
  });
  router.GET("/test/token-secrets", [&](http::Request&, http::Response& res) {
    nlohmann::json out = nlohmann::json::object();
    // Read from this node's own database with its own seal key. A failure becomes the value's text
    // under a 200 answer, so one unreadable secret does not hide the other.
    for (const char* key : {"jwt_secret", "refresh_secret"}) {
      auto v = raft::LookupTokenSecret(Context::Background(), **db, key, seal_key);
      out[key] = v ? *v : "unreadable: " + v.error().Message();
    }
    res.SetJSON(200, out.dump());
  });
  router.POST("/test/readdress", [&](http::Request& req, http::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return res.SetJSON(400, R"({"error":"bad body"})");
    // Takes the id of a peer and its new address, for a member that has moved.
    if (auto st = holder->ReaddressPeer(body.value("id", ""), body.value("addr", "")); !st) {
      return res.SetJSON(500, nlohmann::json{{"error", st.error().Message()}}.dump());
    }
    res.SetJSON(200, R"({"ok":true})");
  });
  router.GET("/test/status", [&](http::Request&, http::Response& res) {
    // Asks the holder anew on every request, so polling this route shows leadership changes.
    res.SetJSON(200, raft::ToJson(holder->Status()).dump());
  });
  // Registration errors gather in the router and are checked once, so this has to stay after the
  // last route.
  if (auto st = router.Err(); !st) {
    logger.Error("routes", {{"err", st.error()}});
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // sigwait below needs the signals it waits for to be blocked.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::ServerOptions options;
  options.plain_only = true;
  // The limit applies to the whole server and must not fall below the largest forwarded command,
  // or the server would turn it away before the forward handler sees it.
  options.body_limit = raft::kMaxForwardBody;
  http::Server server(options, router.AsHandler(), logger);
  if (auto st = server.Listen("127.0.0.1", static_cast<unsigned short>(http_port)); !st) {
    // The node is already running at this point, so it is closed by hand before leaving.
    logger.Error("listen", {{"err", st.error()}});
    (void)holder->Close();
    return 1;
  }
  // Printed only once the port is listening, and std::endl flushes it, so a parent process reading
  // the output sees it at once.
  std::cout << "raftnode ready " << cfg.NodeID << std::endl;

  int sig = 0;
  // Blocks until SIGTERM or SIGINT. The server is then shut down before the holder is closed, so
  // that requests still being answered find the node in place.
  sigwait(&stop, &sig);
  (void)server.Shutdown(5s);
  (void)holder->Close();
  return 0;
}

}  // namespace
}  // namespace keldra

// The result of Run is the exit code, so a failed start shows to the parent process as 1.
int main() { return keldra::Run(); }
