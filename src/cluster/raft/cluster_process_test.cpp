#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "cluster/raft/node.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"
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
  // restore stores NULL there: every reader takes that as the empty text the log wrote. The token
  // secrets are sealed under each node's own key: alike only once opened.
  auto rows = [&](int i) {
    auto r = c.Rows(i, table);
    for (auto& row : r) {
      if (auto it = row.find("poller_node"); it != row.end() && it->is_null()) *it = "";
      const std::string key = row.value("key", "");
      if (table == "cluster_config" && (key == "jwt_secret" || key == "refresh_secret")) {
        row["value"] = "sealed here";
      }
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

// The machines a member lists, by MAC, and the MAC of its row 1.
std::set<std::string> MachinesOf(const RaftCluster& c, int i, std::string* row1 = nullptr) {
  std::set<std::string> macs;
  for (const auto& r : c.Rows(i, "hosts")) {
    macs.insert(r.value("mac_address", ""));
    if (row1 != nullptr && r.value("id", 0) == 1) *row1 = r.value("mac_address", "");
  }
  return macs;
}

// Every member lists the same machines, itself in row 1; a description of each member's
// table when they do not within the timeout.
std::string HostsDifferAfter(const RaftCluster& c, const std::vector<int>& members,
                             std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::set<std::string> want = MachinesOf(c, members[0]);
    std::string differ;
    for (int i : members) {
      std::string row1;
      if (MachinesOf(c, i, &row1) != want || row1 != c.SelfMAC(i)) {
        differ += "member " + std::to_string(i) + " (own " + c.SelfMAC(i) + "):\n";
        for (const auto& r : c.Rows(i, "hosts")) differ += "  " + r.dump() + "\n";
      }
    }
    if (differ.empty() || std::chrono::steady_clock::now() >= deadline) return differ;
    std::this_thread::sleep_for(200ms);
  }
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
// restores the snapshot and holds the same rows in every replicated table. The snapshot is the
// leader's table of machines: every node still lists every machine and is itself row 1. The
// token secrets, sealed under each node's own key, open on every node after a restore.
TEST(RaftClusterRowsTest, AKilledNodeAndALateNodeCatchUpFromSnapshotsWithEveryRow) {
  RaftCluster c(3);
  c.SetSnapshotThreshold(32);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  int victim = (leader + 1) % 3;
  int other = 3 - leader - victim;
  // Each node reports its own machine, as the host registry does once the layer runs.
  auto report_self = [&](int i) {
    auto r =
        c.Post(i, "/test/host",
               {{"op", "upsert"}, {"name", "machine-" + std::to_string(i)}, {"mac", c.SelfMAC(i)}});
    EXPECT_EQ(r.status, 200) << r.body;
  };
  for (int i = 0; i < 3; i++) report_self(i);
  ASSERT_EQ(HostsDifferAfter(c, {0, 1, 2}, 30s), "");
  const nlohmann::json secrets = {{"jwt_secret", "cluster-jwt-0123456789abcdef0123456789"},
                                  {"refresh_secret", "cluster-refresh-0123456789abcdef012345"}};
  ASSERT_EQ(c.Post(leader, "/test/token-secrets",
                   {{"jwt", secrets["jwt_secret"]}, {"refresh", secrets["refresh_secret"]}})
                .status,
            200);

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
  report_self(late);

  const std::vector<int> all = {0, 1, 2, late};
  for (const auto& table :
       {"cluster_config", "user_accounts", "user_refresh_tokens", "user_passkeys",
        "cluster_join_tokens", "host_pending_changes", "connectors"}) {
    EXPECT_TRUE(WaitSameRows(c, leader, table, 30s, all)) << table << RowsOfEach(c, table, all);
  }
  EXPECT_EQ(c.Rows(victim, "cluster_config").size(), 302u) << "300 writes and the token secrets";
  EXPECT_EQ(HostsDifferAfter(c, all, 30s), "");
  EXPECT_NE(c.Logs(late).find("state restored from snapshot"), std::string::npos) << c.Logs(late);
  EXPECT_NE(c.Logs(victim).find("state restored from snapshot"), std::string::npos)
      << c.Logs(victim);
  for (int i : all) {
    auto read = keldra::testing::LoopbackRequest(c.At(i).http_port, "GET", "/test/token-secrets");
    EXPECT_EQ(nlohmann::json::parse(read.body, nullptr, false), secrets) << "member " << i;
  }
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

// True once a write through member i commits, retried while an election runs.
bool WriteCommits(const RaftCluster& c, int i, const std::string& key, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (c.SetConfig(i, key, "v").status == 200) return true;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A follower restarted on a new consensus port and re-addressed by the leader is a voter like
// before: with the third node lost, the leader and the moved node keep committing, and after
// the leader restarts the two elect a leader between them.
TEST(RaftClusterRowsTest, AMovedFollowerAndTheLeaderKeepTheQuorumWithoutTheThird) {
  RaftCluster c(3);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  const int mover = (leader + 1) % 3;
  const int third = 3 - leader - mover;
  ASSERT_EQ(c.SetConfig(leader, "before", "v").status, 200);

  c.Stop(mover);
  c.At(mover).raft_port = keldra::testing::FreePort();
  ASSERT_TRUE(c.Start(mover)) << c.Logs(mover);
  auto moved =
      c.Post(leader, "/test/readdress", {{"id", c.At(mover).id}, {"addr", c.RaftAddress(mover)}});
  ASSERT_EQ(moved.status, 200) << moved.body << c.Logs(leader);
  ASSERT_TRUE(WriteCommits(c, leader, "after-move", 30s)) << c.Logs(leader);
  ASSERT_TRUE(c.WaitConfig(mover, "after-move", "v", 30s)) << c.Logs(mover);

  c.Kill(third);
  for (int k = 0; k < 6; k++) {
    const int via = k % 2 == 0 ? leader : mover;
    EXPECT_TRUE(WriteCommits(c, via, "two-of-three-" + std::to_string(k), 60s))
        << "through member " << via << c.Logs(leader) << c.Logs(mover);
  }
  c.Stop(leader);
  ASSERT_TRUE(c.Start(leader)) << c.Logs(leader);
  EXPECT_GE(c.WaitLeader(60s), 0) << c.Logs(leader) << c.Logs(mover);
  EXPECT_TRUE(WriteCommits(c, mover, "after-restart", 60s)) << c.Logs(leader) << c.Logs(mover);
  for (int i : {leader, mover}) {
    EXPECT_TRUE(c.WaitConfig(i, "after-restart", "v", 30s)) << "member " << i;
  }
}

// The faults a cluster meets, one after another, while writes go on through a node that runs:
// the leader killed, the leader stopped (SIGSTOP) and resumed, a follower killed and restarted
// again and again, and a follower that falls behind past a snapshot. Afterwards every
// acknowledged write is on every node, the settings are alike, and every node lists every
// machine, itself in row 1.
TEST(RaftClusterFaultsTest, NoAcknowledgedWriteIsLostAndEveryNodeListsEveryMachine) {
  RaftCluster c(3);
  c.SetSnapshotThreshold(32);
  int leader = StartThree(c);
  ASSERT_GE(leader, 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(
        c.Post(i, "/test/host",
               {{"op", "upsert"}, {"name", "machine-" + std::to_string(i)}, {"mac", c.SelfMAC(i)}})
            .status,
        200);
  }
  std::vector<std::string> acknowledged;
  int serial = 0;
  auto write = [&](int via, int count) {
    for (int k = 0; k < count; k++) {
      const std::string key = "fault-" + std::to_string(serial++);
      if (WriteCommits(c, via, key, 60s)) {
        acknowledged.push_back(key);
      } else {
        ADD_FAILURE() << key << " never committed through member " << via << c.Logs(via);
      }
    }
  };
  auto other_than = [](int a, int b = -1) {
    for (int i = 0; i < 3; i++) {
      if (i != a && i != b) return i;
    }
    return -1;
  };

  write(leader, 10);
  c.Kill(leader);
  const int next = c.WaitLeader(30s, leader);
  ASSERT_GE(next, 0);
  write(next, 10);
  ASSERT_TRUE(c.Start(leader)) << c.Logs(leader);

  leader = c.WaitLeader(30s);
  ASSERT_GE(leader, 0);
  const int frozen = c.At(leader).process->Pid();
  ::kill(frozen, SIGSTOP);
  write(other_than(leader), 10);
  ::kill(frozen, SIGCONT);

  leader = c.WaitLeader(30s);
  ASSERT_GE(leader, 0);
  int victim = other_than(leader);
  for (int round = 0; round < 5; round++) {
    c.Kill(victim);
    write(other_than(victim), 4);
    ASSERT_TRUE(c.Start(victim)) << c.Logs(victim);
  }

  leader = c.WaitLeader(30s);
  ASSERT_GE(leader, 0);
  victim = other_than(leader);
  c.Kill(victim);
  // Far more than the leader keeps: each node snapshots every 32 entries and keeps 32 before
  // its snapshot, and entries still being sent or written stay a little longer, so the victim
  // must be sent the snapshot rather than the entries it lacks.
  write(other_than(victim), 200);
  ASSERT_TRUE(c.Start(victim)) << c.Logs(victim);

  for (int i = 0; i < 3; i++) {
    for (const auto& key : acknowledged) {
      EXPECT_TRUE(c.WaitConfig(i, key, "v", 30s)) << "member " << i << " lacks " << key;
    }
  }
  EXPECT_EQ(c.ConfigRows(0), c.ConfigRows(1));
  EXPECT_EQ(c.ConfigRows(0), c.ConfigRows(2));
  EXPECT_EQ(HostsDifferAfter(c, {0, 1, 2}, 30s), "");
  EXPECT_NE(c.Logs(victim).find("state restored from snapshot"), std::string::npos)
      << c.Logs(victim);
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
