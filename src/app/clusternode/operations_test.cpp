#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/clusternode/controller.h"
#include "app/di/container.h"
#include "cluster/raft/appliers.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "deploy/state/files.h"
#include "deploy/state/requests.h"
#include "platform/envvars/names.h"
#include "platform/secretbox/secretbox.h"
#include "testing/container_config.h"
#include "testing/eventually.h"
#include "testing/ports.h"
#include "testing/solo_leader.h"
#include "testing/temp_dir.h"

namespace keldra::app::clusternode {
namespace {

log::Logger QuietLogger() { return log::Logger(log::Options{.to_stderr = false}); }

// A server whose settings-file writes land in `written`.
Result<std::unique_ptr<di::Container>> RecordingSettings(
    const testing::TempDir& dir, std::vector<std::map<std::string, std::string>>& written) {
  di::Process process;
  process.write_env = [&written](const std::map<std::string, std::string>& lines) -> Status {
    written.push_back(lines);
    return Ok();
  };
  return di::NewContainer(QuietLogger(), testing::ContainerConfig(dir), process);
}

// An administrator may point the consensus data directory at a folder that holds other files.
TEST(WipeRaftFilesTest, DeletesOnlyWhatTheConsensusLayerKeeps) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  fs::create_directories(dir.Join("raft-log-wal/snapshots"));
  std::ofstream(dir.Join("raft-log-wal/1-2")) << "segment";
  std::ofstream(dir.Join("transport-key")) << "key";
  std::ofstream(dir.Join("notes.txt")) << "mine";
  fs::create_directories(dir.Join("backups"));
  std::ofstream(dir.Join("backups/db.tar")) << "mine too";

  ASSERT_TRUE(WipeRaftFiles(dir.Path()));
  EXPECT_FALSE(fs::exists(dir.Join("raft-log-wal")));
  EXPECT_FALSE(fs::exists(dir.Join("transport-key")));
  EXPECT_TRUE(fs::exists(dir.Join("notes.txt")));
  EXPECT_TRUE(fs::exists(dir.Join("backups/db.tar")));
  EXPECT_TRUE(fs::exists(dir.Path())) << "the directory itself stays";

  EXPECT_TRUE(WipeRaftFiles(dir.Join("never-made"))) << "nothing to delete";
}

// The resets keep everything of the administrator's in the Raft data directory; a wipe brings
// the node back as the only voter of a new log, a factory reset leaves it standalone with the
// cluster lines of the settings file cleared.
TEST(Controller, WipesAndResetsTouchOnlyTheConsensusLayersOwnFiles) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  std::vector<std::map<std::string, std::string>> written;
  auto c = RecordingSettings(dir, written);
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  const std::string raft_dir = dir.Join("raft");
  fs::create_directories(raft_dir);
  std::ofstream(dir.Join("raft/notes.txt")) << "the administrator's";

  auto never = node.WipeRaftState(Context::Background());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Message(), "raft: nothing to wipe (layer never activated)");
  EXPECT_TRUE(node.ShutdownAndWipeRaft()) << "nothing of this node's to delete";

  ASSERT_TRUE(node.ActivateRaft(Context::Background(), testing::SoloLeader(dir, "c1", "solo")));
  auto key_before = node.TransportKey();
  ASSERT_TRUE(key_before);

  ASSERT_TRUE(node.WipeRaftState(Context::Background()));
  EXPECT_TRUE(node.Raft().IsLeader());
  const auto st = node.Raft().Status();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].ID, "solo");
  EXPECT_NE(st.ClusterID, "c1") << "a new cluster beside the old one, under an id of its own";
  EXPECT_TRUE(st.ClusterID.starts_with("c1-")) << st.ClusterID;
  EXPECT_EQ(node.CurrentRaftConfig().ClusterID, st.ClusterID);
  auto key_after = node.TransportKey();
  ASSERT_TRUE(key_after);
  EXPECT_NE(*key_after, *key_before) << "the old members cannot talk to the new log";
  EXPECT_TRUE(fs::exists(dir.Join("raft/notes.txt")));
  EXPECT_TRUE(written.empty()) << "a wipe leaves the settings file alone";

  // This node runs the cluster's gateway; out of the cluster it no longer does.
  ASSERT_TRUE((*c)->GetDB().With([](db::Session& s) -> Status {
    s.Sql() << "INSERT INTO hosts (id, name, mac_address) VALUES (1, 'solo', 'aa:bb:cc:00:00:01')";
    return Ok();
  }));
  ASSERT_TRUE(cluster::raft::UpsertClusterConfig(
      Context::Background(), (*c)->GetDB(), "gateway_config",
      R"({"enabled":true,"mode":"external","node_mac":"aa:bb:cc:00:00:01","dynamic_dir":"/x"})",
      std::chrono::system_clock::now()));

  ASSERT_TRUE(node.FactoryResetRaft());
  EXPECT_EQ(
      *cluster::raft::LookupClusterConfig(Context::Background(), (*c)->GetDB(), "gateway_config"),
      R"({"enabled":true,"mode":"external","dynamic_dir":"/x"})");
  EXPECT_FALSE(node.Raft().Enabled());
  EXPECT_EQ(node.CurrentRaftConfig().NodeID, "");
  EXPECT_FALSE(fs::exists(dir.Join("raft/raft-log-wal")));
  EXPECT_FALSE(fs::exists(dir.Join("raft/transport-key")));
  EXPECT_TRUE(fs::exists(dir.Join("raft/notes.txt")));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), 12u);
  EXPECT_EQ(written[0].at("RAFT_ENABLED"), "");
  EXPECT_EQ(written[0].at("RAFT_BRIDGE_SHARED_SECRET"), "");
}

// Token secrets this node cannot open (sealed under another node's key, as a snapshot of an
// earlier release leaves them) are the cluster's all the same: leading, the node neither seeds
// nor re-asserts a pair of its own, which would sign every session out on every node.
TEST(Controller, ALeaderThatCannotOpenTheClusterSecretsLeavesThemInForce) {
  testing::TempDir dir;
  auto c = di::NewContainer(QuietLogger(), testing::ContainerConfig(dir), di::Process{});
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  ASSERT_TRUE(node.ActivateRaft(Context::Background(), testing::SoloLeader(dir, "c1", "solo")));
  ASSERT_TRUE(node.Raft().IsLeader());

  std::map<std::string, std::string> stored;
  for (const char* key : {"jwt_secret", "refresh_secret"}) {
    auto sealed = platform::secretbox::Seal(cluster::raft::kPurposeClusterTokenSecrets,
                                            "another-nodes-start-up-secret",
                                            std::string("the cluster's ") + key);
    ASSERT_TRUE(sealed);
    stored[key] = *sealed;
    ASSERT_TRUE(cluster::raft::UpsertClusterConfig(Context::Background(), (*c)->GetDB(), key,
                                                   *sealed, std::chrono::system_clock::now()));
  }
  auto boot =
      node.BootstrapClusterSecrets(Context::Background(), "access-secret", "refresh-secret");
  EXPECT_TRUE(boot.err);
  node.ReconcileClusterSecret(Context::Background());
  for (const auto& [key, sealed] : stored) {
    EXPECT_EQ(*cluster::raft::LookupClusterConfig(Context::Background(), (*c)->GetDB(), key),
              sealed)
        << key;
  }
}

// A re-attached node in a controller-run stack hands its new address to the desired state, so
// that the stack's KELDRA_IPV4 follows it.
TEST(Controller, AReattachHandsTheNewAddressToTheController) {
  testing::TempDir dir;
  const std::string stack = dir.Join("stack");
  std::filesystem::create_directories(stack);
  ASSERT_TRUE(
      deploy::WriteDesiredState(stack, {.generation = 4, .db_mode = "sqlite", .ipv4 = "10.9.9.9"}));
  di::Process process;
  std::vector<std::string> asked;
  process.request_ipv4 = [&](const std::string& ipv4) {
    asked.push_back(ipv4);
    return deploy::RequestIPv4Change(stack, ipv4, {.in_container = true});
  };
  auto c = di::NewContainer(QuietLogger(), testing::ContainerConfig(dir), process);
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  ASSERT_TRUE(node.ActivateRaft(Context::Background(), testing::SoloLeader(dir, "c1", "solo")));

  auto moved =
      node.ReattachNode(Context::Background(), "127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ((*moved)["controller_pending"], true);
  auto desired = deploy::ReadDesiredState(stack);
  ASSERT_TRUE(desired && *desired);
  EXPECT_EQ((*desired)->ipv4, "127.0.0.1");
  EXPECT_EQ((*desired)->generation, 5);
}

// A move that no other member takes is undone: the layer runs at its address again, neither the
// settings file nor the deployment controller hears of the new one, and the answer says so.
TEST(Controller, AMoveNoOtherMemberTakesIsUndone) {
  testing::TempDir dir;
  std::vector<std::map<std::string, std::string>> written;
  std::vector<std::string> asked;
  di::Process process;
  process.write_env = [&](const std::map<std::string, std::string>& lines) -> Status {
    written.push_back(lines);
    return Ok();
  };
  process.request_ipv4 = [&](const std::string& ipv4) -> Result<bool> {
    asked.push_back(ipv4);
    return true;
  };
  auto c = di::NewContainer(QuietLogger(), testing::ContainerConfig(dir), process);
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  ASSERT_TRUE(node.ActivateRaft(Context::Background(), testing::SoloLeader(dir, "c1", "solo")));
  // A member that published no URL: nobody can be asked to move this node.
  ASSERT_TRUE(node.Raft().AddNonvoter("quiet", "127.0.0.1:" + std::to_string(testing::FreePort())));
  const std::string was = node.CurrentRaftConfig().AdvertiseAddr;

  const std::string to = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto moved = node.ReattachNode(Context::Background(), to);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved)["reverted"], true) << moved->dump();
  EXPECT_EQ((*moved)["cluster_updated"], false);
  EXPECT_EQ((*moved)["raft_addr"], was);
  EXPECT_EQ((*moved)["attempted_addr"], to);
  EXPECT_TRUE(
      (*moved)["error"].get<std::string>().starts_with("reattach: this node knows no peer to ask"))
      << moved->dump();
  EXPECT_EQ(node.CurrentRaftConfig().AdvertiseAddr, was);
  EXPECT_TRUE(testing::Eventually([&] { return node.Raft().IsLeader(); }))
      << "the layer runs again";
  for (const auto& lines : written) {
    EXPECT_FALSE(lines.contains(platform::envvars::kRaftAdvertiseAddr)) << "the move was saved";
  }
  EXPECT_TRUE(asked.empty());
}

// A node whose settings name a cluster is a member even while its layer does not run: it writes
// no replicated state on its own and says why; once it is a member in no cluster (a factory reset)
// it writes its own rows again, and once its layer runs it replicates.
TEST(Controller, AMemberWhoseLayerDidNotStartWritesNothingAlone) {
  testing::TempDir dir;
  // A consensus directory below a plain file can never be made.
  { std::ofstream(dir.Join("not-a-directory")) << "x"; }
  config::Config cfg = testing::ContainerConfig(dir);
  cfg.ModuleSettings = {{"RAFT_ENABLED", "true"},
                        {"RAFT_CLUSTER_ID", "c1"},
                        {"RAFT_NODE_ID", "n1"},
                        {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
                        {"RAFT_DATA_DIR", dir.Join("not-a-directory/raft")}};
  auto c = di::NewContainer(QuietLogger(), cfg, di::Process{});
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  ASSERT_FALSE(node.RaftBootError().empty());
  cluster::raft::Replicator& replicator = (*c)->GetRaftReplicator();
  auto setting = cluster::raft::NewClusterConfigStore(&(*c)->GetDB(), &replicator, "probe");
  const Context ctx = Context::Background();

  EXPECT_TRUE(replicator.Enabled()) << "callers keep off their own tables";
  auto refused = setting.Set(ctx, "alone");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(cluster::raft::kErrLayerPaused)) << refused.error().Message();
  const std::string why = refused.error().Message();
  EXPECT_TRUE(why.starts_with("this node's cluster layer did not start (")) << why;
  // The layer is tried again by itself, and the refusal says when.
  const std::size_t when = why.find("; it tries to start again in ");
  EXPECT_NE(when, std::string::npos) << why;
  EXPECT_EQ(node.PausedBecause().substr(0, when), why.substr(0, when));
  EXPECT_FALSE(node.MayMintClusterState());
  EXPECT_EQ(setting.Get(ctx).value_or("?"), "") << "nothing was written";

  ASSERT_TRUE(node.FactoryResetRaft());
  EXPECT_FALSE(replicator.Enabled());
  EXPECT_EQ(node.PausedBecause(), "");
  ASSERT_TRUE(setting.Set(ctx, "own"));
  EXPECT_EQ(setting.Get(ctx).value_or("?"), "own");

  ASSERT_TRUE(node.ActivateRaft(ctx, testing::SoloLeader(dir, "c2", "solo")));
  EXPECT_TRUE(replicator.Enabled());
  EXPECT_EQ(node.PausedBecause(), "");
}

// A leader of a cluster with another voter, whose leadership does not move.
class LeaderThatKeepsLeading : public cluster::raft::DisabledService {
 public:
  bool Enabled() const override { return true; }
  bool IsLeader() const override { return true; }
  cluster::raft::RaftStatus Status() const override {
    return {.Enabled = true,
            .ClusterID = "c1",
            .NodeID = "solo",
            .State = "Leader",
            .LeaderID = "solo",
            .Peers = {{"solo", "127.0.0.1:1", "voter"}, {"other", "127.0.0.1:2", "voter"}}};
  }
  keldra::Status TransferLeadership() override {
    ++transfers;
    return Failf("raft: leadership did not move");
  }
  keldra::Status Close() override {
    ++closes;
    return Ok();
  }
  int transfers = 0, closes = 0;
};

// A leader moves only once another voter leads; when the leadership stays, nothing changes: not
// the settings file, not the layer, not the membership.
TEST(Controller, ALeaderWhoseLeadershipCannotMoveIsNotReattached) {
  testing::TempDir dir;
  std::vector<std::map<std::string, std::string>> written;
  auto c = RecordingSettings(dir, written);
  ASSERT_TRUE(c) << c.error().Message();
  Controller& node = *(*c)->Find<clusternode::Controller>();
  ASSERT_TRUE(node.ActivateRaft(Context::Background(), testing::SoloLeader(dir, "c1", "solo")));
  auto leading = std::make_shared<LeaderThatKeepsLeading>();
  dynamic_cast<cluster::raft::SwappableService&>(node.Raft()).Swap(leading);
  const std::size_t writes_before = written.size();

  auto moved =
      node.ReattachNode(Context::Background(), "127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Message().starts_with(
      "re-attach: this node leads the cluster and could not hand the leadership to another voter "
      "first; nothing was changed"))
      << moved.error().Message();
  EXPECT_EQ(leading->transfers, 1);
  EXPECT_EQ(leading->closes, 0) << "the layer keeps running where it was";
  EXPECT_EQ(written.size(), writes_before) << "the settings file keeps the old address";
}

}  // namespace
}  // namespace keldra::app::clusternode
