#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "cluster/raft/node.h"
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

INSTANTIATE_TEST_SUITE_P(Hosts, RaftClusterProcessTest, ::testing::Values("localhost", "[::1]"),
                         [](const auto& info) {
                           return info.param == "localhost" ? std::string("Localhost")
                                                            : std::string("IPv6Loopback");
                         });

}  // namespace
}  // namespace keldra::cluster::raft
