/*
 * Assembles a real container in a temporary directory and checks which parts of the bridge run as
 * its settings change. The fixture's Activate starts a cluster of one member, and ConfigureBridge
 * is refused until that has been done. Within a test the same controller is switched from one
 * setting to the next, so each step starts from the state the step before it left. The last test
 * also reads and changes the cluster's stored configuration, and calls ReconcileBridgeConfig to
 * make the node act on it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/clusternode/controller.h"
#include "app/di/container.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation_handler.h"
#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "testing/container_config.h"
#include "testing/solo_leader.h"
#include "testing/temp_dir.h"

namespace keldra::app::clusternode {
namespace {

using namespace std::chrono_literals;

// A container whose consensus layer runs as a cluster of one, reconfigured bridge by bridge.
class BridgeAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c =
        di::NewContainer(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}),
                         testing::ContainerConfig(dir_));
    // A fatal failure in SetUp keeps the test body from running, so no test meets an empty
    // container_.
    ASSERT_TRUE(c) << c.error().Message();
    container_ = std::move(*c);
  }
  Controller& Node() { return *container_->Find<Controller>(); }
  // ASSERT_TRUE leaves only this helper, not the test that called it, which is why callers look at
  // HasFatalFailure() before they go on.
  void Activate() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    ASSERT_TRUE(Node().ActivateRaft(ctx, testing::SoloLeader(dir_, "site-a", "n1")));
  }
  static cluster::raft::RaftBridgeConfig Bridge(std::string mode) {
    return {.Enabled = true,
            .RemoteSeeds = {"http://127.0.0.1:9"},
            .SharedSecret = "bridge-secret",
            .Mode = std::move(mode)};
  }

  // Declared before container_ and therefore destroyed after it: the directory is still there
  // while the container shuts down.
  testing::TempDir dir_;
  std::unique_ptr<di::Container> container_;
};

TEST_F(BridgeAssemblyTest, TheModeDecidesWhichPartsRun) {
  EXPECT_EQ(Node().ConfigureBridge(Bridge("push"), "").error().Message(),
            "raft: activate the layer first");
  Activate();
  if (HasFatalFailure()) return;

  // The spellings are part of the check: " UPLINK " must count without its blanks and capitals, an
  // empty mode runs both parts, and "Receive" gives the same parts as "hub".
  struct Case {
    std::string mode;
    bool receiver, picker, hub;
    std::string role;
  } cases[] = {
      {"hub", true, false, true, "hub"},
      {" UPLINK ", false, true, false, "spoke"},
      {"", true, true, false, "pair"},
      {"Receive", true, false, true, "hub"},
  };
  for (const auto& c : cases) {
    // No reset between cases: going from "hub" to " UPLINK " must also take the receiver away, not
    // just add the picker.
    ASSERT_TRUE(Node().ConfigureBridge(Bridge(c.mode), "")) << c.mode;
    EXPECT_EQ(Node().GetBridgeReceiver() != nullptr, c.receiver) << c.mode;
    EXPECT_EQ(Node().GetBridgePicker() != nullptr, c.picker) << c.mode;
    EXPECT_EQ(Node().IsFederationHub(), c.hub) << c.mode;
    auto status = Node().FederationStatus(Context::Background());
    EXPECT_EQ(status.Role, c.role) << c.mode;
    EXPECT_EQ(status.Pull.is_null(), c.role != "spoke") << "only a site pulls";
    auto info = Node().BridgeInfo();
    EXPECT_EQ(info["receiving"], c.receiver) << c.mode;
    EXPECT_EQ(info.contains("sender"), c.picker) << c.mode;
  }
}

TEST_F(BridgeAssemblyTest, SettingsInForceComeBeforeTheFilesValues) {
  Controller::BridgeSettingsView file{
      .mode = "", .secret = " from-file ", .seeds = {"http://hub"}, .advertise_url = ""};
  auto v = Node().BridgeSettings(file);
  // Neither the node nor the file names a mode here, so the default is what comes back.
  EXPECT_EQ(v.mode, "both") << "no mode anywhere";
  EXPECT_EQ(v.secret, "from-file");
  EXPECT_EQ(v.seeds, std::vector<std::string>{"http://hub"});

  Activate();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Node().ConfigureBridge(Bridge("push"), "http://me"));
  // The same file view as before: all four values now differ from it, because the node's own
  // settings win.
  v = Node().BridgeSettings(file);
  EXPECT_EQ(v.mode, "push");
  EXPECT_EQ(v.secret, "bridge-secret");
  EXPECT_EQ(v.seeds, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(v.advertise_url, "http://me");
}

// The hub's settings saved on one node reach the cluster's configuration, its secret sealed; a
// node with no settings of its own takes them over and receives, and the settings it took over
// follow the cluster's when the cluster becomes a site.
TEST_F(BridgeAssemblyTest, AHubsSettingsReachTheClusterAndTakenOverSettingsFollowIt) {
  Activate();
  if (HasFatalFailure()) return;
  Controller& c = Node();
  const Context ctx = Context::Background();
  // A failed lookup and an entry stored empty both read as "", so a comparison with "" cannot tell
  // them apart.
  auto stored = [&](const char* key) {
    auto v = cluster::raft::LookupClusterConfig(ctx, c.DB(), key);
    return v ? *v : std::string();
  };

  ASSERT_TRUE(
      c.ConfigureBridge({.Enabled = true, .SharedSecret = "hub-secret", .Mode = "hub"}, ""));
  ASSERT_TRUE(c.PublishSavedBridge(ctx));
  // The mode given as "hub" is stored under its other spelling, "receive".
  EXPECT_EQ(stored("bridge_mode"), "receive");
  EXPECT_EQ(stored("bridge_remote_seeds"), "");
  const std::string sealed = stored("bridge_shared_secret");
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("hub-secret"), std::string::npos) << "stored sealed, never in the clear";

  // As another node of the hub sees it: no bridge settings of its own.
  ASSERT_TRUE(c.ConfigureBridge({}, ""));
  EXPECT_TRUE(c.IsFederationHub()) << "the cluster's configuration makes it a hub already";
  c.ReconcileBridgeConfig(ctx);
  EXPECT_EQ(c.BridgeInfo()["mode"], "receive");
  EXPECT_TRUE(c.GetBridgeReceiver());
  // The view passed in is empty, so the secret can only be the one taken over, opened again from
  // its sealed form.
  EXPECT_EQ(c.BridgeSettings({}).secret, "hub-secret");
  EXPECT_EQ(stored("bridge_shared_secret"), sealed) << "taken over, not published again";
  auto status = c.FederationStatus(ctx);
  EXPECT_EQ(status.Role, "hub");
  // Fatal, since the lines below index the first receiver.
  ASSERT_EQ(status.Receivers.size(), 1u);
  EXPECT_EQ(status.Receivers[0].NodeID, "n1");
  EXPECT_TRUE(status.Receivers[0].Receiving);
  EXPECT_TRUE(status.Receivers[0].Leader);
  auto j = cluster::raft::ToJson(status);
  EXPECT_EQ(j["receivers"][0]["receiving"], true) << j.dump();

  // The cluster becomes a site: the node that took the hub's settings over ships too.
  ASSERT_TRUE(c.Replicator().SubmitConfigSet(ctx, "bridge_remote_seeds", "http://127.0.0.1:9"));
  ASSERT_TRUE(c.Replicator().SubmitConfigSet(ctx, "bridge_mode", "push"));
  // The two entries above change only the cluster's configuration; this call makes the node follow
  // them.
  c.ReconcileBridgeConfig(ctx);
  EXPECT_EQ(c.BridgeInfo()["mode"], "push");
  EXPECT_EQ(c.BridgeSettings({}).seeds, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_FALSE(c.IsFederationHub());
}

}  // namespace
}  // namespace keldra::app::clusternode
