#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "cluster/raft/node.h"
#include "testing/db_fixture.h"
#include "testing/raft_cluster.h"
#include "testing/raft_log.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;
using keldra::testing::RaftCluster;

class RaftClusterProcessTest : public ::testing::TestWithParam<std::string> {};

// Three node processes that reach each other by a name or an IPv6 literal, over the
// authenticated transport: writes through the leader and through a follower reach every
// database; a crashed leader is replaced and loses nothing acknowledged; a restarted node
// catches up; and every log starts with the same entries (one node bootstrapped, the others were
// added).
TEST_P(RaftClusterProcessTest, ReplicatesFailsOverAndCatchesUp) {
  if (GetParam() == "[::1]" && !std::filesystem::exists("/proc/net/if_inet6")) {
    GTEST_SKIP() << "this machine's loopback has no IPv6";
  }
  RaftCluster c(3, "test-cluster", GetParam());
  ASSERT_TRUE(c.StartAll()) << c.Logs(0) << c.Logs(1) << c.Logs(2);
  int leader = c.WaitLeader(30s);
  ASSERT_GE(leader, 0) << c.Logs(0);
  int follower = (leader + 1) % 3;

  std::vector<std::pair<std::string, std::string>> acknowledged;
  for (int k = 0; k < 5; k++) {
    for (int via : {leader, follower}) {
      std::string key = "key-" + std::to_string(via) + "-" + std::to_string(k);
      std::string value = "value-" + std::to_string(k);
      auto reply = c.SetConfig(via, key, value);
      ASSERT_EQ(reply.status, 200) << reply.body << c.Logs(via);
      acknowledged.emplace_back(key, value);
    }
  }
  for (int i = 0; i < 3; i++) {
    for (const auto& [k, v] : acknowledged) {
      EXPECT_TRUE(c.WaitConfig(i, k, v, 20s)) << "node " << i << " lacks " << k;
    }
  }

  // The forward endpoint over real HTTP: a follower sends callers to the leader, and the leader
  // takes nothing unsigned.
  std::string body = R"({"type":50,"ts":"2026-12-14T10:00:00Z","payload":"e30="})";
  auto at_follower = keldra::testing::LoopbackRequest(c.At(follower).http_port, "POST",
                                                      "/api/v1/raft/forward", body);
  EXPECT_EQ(at_follower.status, 503) << at_follower.body;
  auto unsigned_at_leader = keldra::testing::LoopbackRequest(c.At(leader).http_port, "POST",
                                                             "/api/v1/raft/forward", body);
  EXPECT_EQ(unsigned_at_leader.status, 401);
  EXPECT_EQ(unsigned_at_leader.body, R"({"error":"unsigned command forward rejected"})");

  auto killed_at = std::chrono::steady_clock::now();
  c.Kill(leader);
  int next = c.WaitLeader(20s, leader);
  ASSERT_GE(next, 0);
  auto failover = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed_at);
  std::cout << "new leader after " << failover.count() << " ms\n";
  RecordProperty("failover_ms", static_cast<int>(failover.count()));

  int survivor = 3 - leader - next;
  for (int via : {next, survivor}) {
    std::string key = "after-failover-" + std::to_string(via);
    auto reply = c.SetConfig(via, key, "kept");
    ASSERT_EQ(reply.status, 200) << reply.body;
    acknowledged.emplace_back(key, "kept");
  }

  ASSERT_TRUE(c.Start(leader)) << c.Logs(leader);
  for (int i = 0; i < 3; i++) {
    for (const auto& [k, v] : acknowledged) {
      EXPECT_TRUE(c.WaitConfig(i, k, v, 30s)) << "node " << i << " lacks " << k;
    }
  }
  EXPECT_EQ(c.ConfigRows(leader), c.ConfigRows(next));
  EXPECT_EQ(c.ConfigRows(survivor), c.ConfigRows(next));

  auto status = c.Status(leader);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value("cluster_id", ""), "test-cluster");
  EXPECT_EQ((*status)["peers"].size(), 3u);
  EXPECT_GT(status->value("durable_index", 0), 0);

  std::vector<std::vector<keldra::testing::RaftLogEntry>> logs;
  for (int i = 0; i < 3; i++) {
    c.Stop(i);
    logs.push_back(keldra::testing::ReadRaftLog(c.At(i).data_dir + "/" + std::string(kEngineDir)));
  }
  constexpr std::size_t kFirst = 8;
  for (int i = 0; i < 3; i++) {
    ASSERT_GE(logs[i].size(), kFirst) << "node " << i;
    logs[i].resize(kFirst);
  }
  constexpr int kConfigurationEntry = 3;
  EXPECT_EQ(logs[0][0].type, kConfigurationEntry) << "the one bootstrap configuration";
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(logs[0], logs[2]);
}

// Waits until every running member holds the same rows of the table as member `like`, and
// answers whether they did.
bool WaitSameRows(const RaftCluster& c, int like, const std::string& table,
                  std::chrono::seconds timeout, const std::vector<int>& members) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A snapshot leaves out a newer column that no row uses (connectors' poller_node), and the
  // restore stores NULL there: every reader takes that as the empty text the log wrote.
  auto rows = [&](int i) {
    auto r = c.Rows(i, table);
    for (auto& row : r) {
      if (auto it = row.find("poller_node"); it != row.end() && it->is_null()) *it = "";
    }
    return r;
  };
  do {
    auto want = rows(like);
    bool same = true;
    for (int i : members) same = same && rows(i) == want;
    if (same) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Every member's rows of a table, for the message of a failed comparison.
std::string RowsOfEach(const RaftCluster& c, const std::string& table,
                       const std::vector<int>& members) {
  std::string out;
  for (int i : members) {
    out += "\nnode " + std::to_string(i) + ": " + nlohmann::json(c.Rows(i, table)).dump();
  }
  return out;
}

// Forms the three-member cluster and answers its leader; -1 (with the members' logs reported)
// when it did not form.
int StartThree(RaftCluster& c) {
  if (!c.StartAll()) {
    ADD_FAILURE() << c.Logs(0) << c.Logs(1) << c.Logs(2);
    return -1;
  }
  return c.WaitLeader(30s);
}

// Rows of hosts other than each member's own machine (row 1 is local to each node).
std::vector<nlohmann::json> SharedHosts(const RaftCluster& c, int i) {
  std::vector<nlohmann::json> rows;
  for (auto& r : c.Rows(i, "hosts")) {
    if (r.value("id", 0) != 1) rows.push_back(std::move(r));
  }
  return rows;
}

std::string AccountsOf(const RaftCluster& c, int i) {
  std::string out;
  for (const auto& r : c.Rows(i, "user_accounts")) out += r.dump() + "\n";
  return out;
}

// Accounts land alike everywhere; a host removal cascades to its pending change
// everywhere, while a removal naming a node's own machine leaves that row 1 in place.
// An account created through a follower, its password changed through the leader and deleted
// through a follower ends up byte for byte alike in every database: its times come from the
// commands, not from each node's clock.
void AccountLifecycle(RaftCluster& c, int leader, int follower, const std::vector<int>& all) {
  auto ok = [&](int via, const std::string& path, const nlohmann::json& body) {
    auto reply = c.Post(via, path, body);
    EXPECT_EQ(reply.status, 200) << path << " " << body.dump() << ": " << reply.body;
  };
  ok(follower, "/test/user", {{"op", "upsert"}, {"email", "ann@example.com"}, {"hash", "$2b$h1"}});
  ok(leader, "/test/user", {{"op", "password"}, {"email", "ann@example.com"}, {"hash", "$2b$h2"}});
  ASSERT_TRUE(WaitSameRows(c, leader, "user_accounts", 20s, all))
      << AccountsOf(c, 0) << AccountsOf(c, 1) << AccountsOf(c, 2);
  auto accounts = c.Rows(leader, "user_accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["password_hash"], "$2b$h2");
  EXPECT_TRUE(accounts[0]["deleted_at"].is_null());

  ok(follower, "/test/user", {{"op", "delete"}, {"email", "ann@example.com"}});
  ASSERT_TRUE(WaitSameRows(c, leader, "user_accounts", 20s, all))
      << AccountsOf(c, 0) << AccountsOf(c, 1) << AccountsOf(c, 2);
  accounts = c.Rows(leader, "user_accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(accounts[0]["deleted_at"].is_null()) << "the delete is the soft delete";
}

TEST(RaftClusterRowsTest, AccountsAndHostsLandAlikeInEveryDatabase) {
  RaftCluster c(3);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int follower = (leader + 1) % 3;
  const std::vector<int> all = {0, 1, 2};

  auto ok = [&](int via, const std::string& path, const nlohmann::json& body) {
    auto reply = c.Post(via, path, body);
    EXPECT_EQ(reply.status, 200) << path << " " << body.dump() << ": " << reply.body;
  };
  AccountLifecycle(c, leader, follower, all);
  for (int h = 1; h <= 3; h++) {
    ok(h == 2 ? follower : leader, "/test/host",
       {{"op", "upsert"},
        {"name", "web-" + std::to_string(h)},
        {"mac", "aa:bb:cc:00:00:0" + std::to_string(h)}});
  }
  ok(follower, "/test/host",
     {{"op", "pending"}, {"change_id", "chg-1"}, {"mac", "aa:bb:cc:00:00:02"}});
  ASSERT_TRUE(WaitSameRows(c, leader, "host_pending_changes", 20s, all));
  ok(follower, "/test/host", {{"op", "delete"}, {"mac", "aa:bb:cc:00:00:02"}});
  ok(leader, "/test/host", {{"op", "delete"}, {"mac", c.SelfMAC(0)}});
  ok(leader, "/test/host",
     {{"op", "pending"}, {"change_id", "after"}, {"mac", "aa:bb:cc:00:00:03"}});
  ASSERT_TRUE(WaitSameRows(c, leader, "host_pending_changes", 20s, all));
  auto pending = c.Rows(leader, "host_pending_changes");
  ASSERT_EQ(pending.size(), 1u) << "the removed host's change went with it";
  EXPECT_EQ(pending[0]["change_id"], "after");
  for (int i = 0; i < 3; i++) {
    auto hosts = SharedHosts(c, i);
    ASSERT_EQ(hosts.size(), 2u) << "node " << i;
    EXPECT_EQ(hosts, SharedHosts(c, leader)) << "node " << i;
    auto own = c.Rows(i, "hosts");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0].value("id", 0), 1);
    EXPECT_EQ(own[0]["mac_address"], c.SelfMAC(i)) << "row 1 survives on node " << i;
  }
}

// The connectors of every member once they all hold the same rows and the leader's satisfy
// `want`; empty when they did not within the timeout.
std::vector<nlohmann::json> WaitConnectors(
    const RaftCluster& c, int leader,
    const std::function<bool(const std::vector<nlohmann::json>&)>& want) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    auto rows = c.Rows(leader, "connectors");
    bool same = want(rows);
    for (int i = 0; i < c.Size(); i++) same = same && c.Rows(i, "connectors") == rows;
    if (same) return rows;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// A connector saved through a follower and changed through the leader is the same row, id and
// times included, in every database; deleted through a follower, it is gone everywhere while the
// other connector stays.
TEST(RaftClusterRowsTest, ConnectorsLandAlikeInEveryDatabase) {
  RaftCluster c(3);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int follower = (leader + 1) % 3;

  auto ok = [&](int via, const nlohmann::json& body) {
    auto reply = c.Post(via, "/test/connector", body);
    EXPECT_EQ(reply.status, 200) << body.dump() << ": " << reply.body;
  };
  ok(follower, {{"op", "upsert"},
                {"fingerprint", "pve/a"},
                {"endpoint", "https://pve-a:8006"},
                {"poller_node", "node-2"}});
  ok(leader, {{"op", "upsert"}, {"fingerprint", "pve/b"}, {"endpoint", "https://pve-b:8006"}});
  ok(leader, {{"op", "upsert"},
              {"fingerprint", "pve/a"},
              {"endpoint", "https://pve-a2:8006"},
              {"poller_node", "node-2"},
              {"enabled", false}});
  auto rows = WaitConnectors(c, leader, [](const std::vector<nlohmann::json>& r) {
    return r.size() == 2 && std::ranges::any_of(r, [](const auto& x) {
             return x["endpoint"] == "https://pve-a2:8006";
           });
  });
  ASSERT_EQ(rows.size(), 2u) << c.Rows(0, "connectors").size() << c.Rows(1, "connectors").size()
                             << c.Rows(2, "connectors").size() << c.Logs(leader);
  for (const auto& r : rows) {
    if (r["fingerprint"] != "pve/a") continue;
    EXPECT_EQ(r["poller_node"], "node-2");
    EXPECT_EQ(r["status"], "pending");
  }

  ok(follower, {{"op", "delete"}, {"fingerprint", "pve/b"}, {"remove_hosts", true}});
  rows =
      WaitConnectors(c, leader, [](const std::vector<nlohmann::json>& r) { return r.size() == 1; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["fingerprint"], "pve/a");
}

// A write made through a follower is answered once the follower has applied it too: the
// caller reads it back from that node at once (as a connector created there is answered from
// that node's own table), without waiting for the next heartbeat to carry the commit.
TEST(RaftClusterRowsTest, AWriteThroughAFollowerIsInItsDatabaseWhenAnswered) {
  RaftCluster c(3);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int follower = (leader + 1) % 3;
  for (int k = 0; k < 5; k++) {
    const std::string fingerprint = "pve/" + std::to_string(k);
    auto reply =
        c.Post(follower, "/test/connector",
               {{"op", "upsert"}, {"fingerprint", fingerprint}, {"endpoint", "https://pve:8006"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto rows = c.Rows(follower, "connectors");
    EXPECT_TRUE(
        std::ranges::any_of(rows, [&](const auto& r) { return r["fingerprint"] == fingerprint; }))
        << fingerprint << " is not in the follower's table when its write is answered";

    const std::string key = "read-back-" + std::to_string(k);
    ASSERT_EQ(c.SetConfig(follower, key, "v").status, 200);
    auto config = c.ConfigRows(follower);
    EXPECT_TRUE(std::ranges::any_of(config, [&](const auto& kv) { return kv.first == key; }))
        << key;
  }
}

// A follower killed (SIGKILL) while writes go on falls behind past a snapshot; restarted, it
// catches up from the snapshot with every acknowledged row, and a fourth node added afterwards
// restores the snapshot and holds the same rows in every replicated table.
TEST(RaftClusterRowsTest, AKilledNodeAndALateNodeCatchUpFromSnapshotsWithEveryRow) {
  RaftCluster c(3);
  c.SetSnapshotThreshold(32);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int victim = (leader + 1) % 3;
  int other = 3 - leader - victim;

  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int k = 0; k < 300; k++) {
      auto reply = c.SetConfig(k % 2 == 0 ? leader : other, "k" + std::to_string(k), "v");
      if (reply.status != 200) {
        ADD_FAILURE() << "write " << k << ": " << reply.body;
        break;
      }
      written = k + 1;
    }
    done = true;
  });
  while (written < 40 && !done) std::this_thread::sleep_for(5ms);
  c.Kill(victim);
  writer.join();
  ASSERT_EQ(written, 300);
  ASSERT_TRUE(c.Post(leader, "/test/user",
                     {{"op", "upsert"}, {"email", "bo@example.com"}, {"hash", "$2b$x"}})
                  .status == 200);
  ASSERT_EQ(
      c.Post(leader, "/test/connector", {{"op", "upsert"}, {"fingerprint", "pve/snap"}}).status,
      200);

  ASSERT_TRUE(c.Start(victim)) << c.Logs(victim);
  int late = c.AddMember();
  ASSERT_TRUE(c.Start(late)) << c.Logs(late);
  auto added = c.AddVoter(leader, late);
  ASSERT_EQ(added.status, 200) << added.body;

  const std::vector<int> all = {0, 1, 2, late};
  for (const auto& table :
       {"cluster_config", "user_accounts", "user_refresh_tokens", "user_passkeys",
        "cluster_join_tokens", "host_pending_changes", "connectors"}) {
    EXPECT_TRUE(WaitSameRows(c, leader, table, 30s, all)) << table << RowsOfEach(c, table, all);
  }
  EXPECT_EQ(c.Rows(victim, "cluster_config").size(), 300u);
  EXPECT_EQ(SharedHosts(c, late), SharedHosts(c, leader));
  EXPECT_NE(c.Logs(late).find("state restored from snapshot"), std::string::npos) << c.Logs(late);
}

// Writes made through a follower while the leader dies are sent again to the new leader as soon
// as one is known: none fails, and each lands once.
TEST(RaftClusterRowsTest, WritesThroughAFollowerSurviveTheLeadersDeath) {
  RaftCluster c(3);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int via = (leader + 1) % 3;
  int other = 3 - leader - via;

  std::atomic<int> written{0};
  std::vector<std::string> failures;
  std::jthread writer([&] {
    for (int k = 0; k < 120; k++) {
      auto reply = c.SetConfig(via, "w" + std::to_string(k), "v");
      if (reply.status != 200) failures.push_back("w" + std::to_string(k) + ": " + reply.body);
      written = k + 1;
    }
  });
  while (written < 20) std::this_thread::sleep_for(5ms);
  c.Kill(leader);
  writer.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  for (int i : {via, other}) {
    for (int k = 0; k < 120; k++) {
      EXPECT_TRUE(c.WaitConfig(i, "w" + std::to_string(k), "v", 20s)) << "node " << i << " w" << k;
    }
    EXPECT_EQ(c.Rows(i, "cluster_config").size(), 120u) << "node " << i;
  }
}

// The same on PostgreSQL: each node keeps its own schema on the test server.
TEST(RaftClusterRowsTest, AccountsLandAlikeOnPostgres) {
  std::string dsn = keldra::testing::TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  RaftCluster c(3);
  ASSERT_TRUE(c.UsePostgres(dsn));
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  AccountLifecycle(c, leader, (leader + 1) % 3, {0, 1, 2});
}

INSTANTIATE_TEST_SUITE_P(Hosts, RaftClusterProcessTest, ::testing::Values("localhost", "[::1]"),
                         [](const auto& info) {
                           return info.param == "localhost" ? std::string("Localhost")
                                                            : std::string("IPv6Loopback");
                         });

}  // namespace
}  // namespace keldra::cluster::raft
