#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/clusternode/controller.h"
#include "app/di/container.h"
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
    ASSERT_TRUE(c) << c.error().Message();
    container_ = std::move(*c);
  }
  void Activate() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    ASSERT_TRUE(container_->Cluster().ActivateRaft(ctx, testing::SoloLeader(dir_, "site-a", "n1")));
  }
  static cluster::raft::RaftBridgeConfig Bridge(std::string mode) {
    return {.Enabled = true,
            .RemoteSeeds = {"http://127.0.0.1:9"},
            .SharedSecret = "bridge-secret",
            .Mode = std::move(mode)};
  }

  testing::TempDir dir_;
  std::unique_ptr<di::Container> container_;
};

TEST_F(BridgeAssemblyTest, TheModeDecidesWhichPartsRun) {
  EXPECT_EQ(container_->Cluster().ConfigureBridge(Bridge("push"), "").error().Message(),
            "raft: activate the layer first");
  Activate();
  if (HasFatalFailure()) return;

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
    ASSERT_TRUE(container_->Cluster().ConfigureBridge(Bridge(c.mode), "")) << c.mode;
    EXPECT_EQ(container_->Cluster().GetBridgeReceiver() != nullptr, c.receiver) << c.mode;
    EXPECT_EQ(container_->Cluster().GetBridgePicker() != nullptr, c.picker) << c.mode;
    EXPECT_EQ(container_->Cluster().IsFederationHub(), c.hub) << c.mode;
    auto status = container_->Cluster().FederationStatus(Context::Background());
    EXPECT_EQ(status.Role, c.role) << c.mode;
    EXPECT_EQ(status.Pull.is_null(), c.role != "spoke") << "only a site pulls";
    auto info = container_->Cluster().BridgeInfo();
    EXPECT_EQ(info["receiving"], c.receiver) << c.mode;
    EXPECT_EQ(info.contains("sender"), c.picker) << c.mode;
  }
}

TEST_F(BridgeAssemblyTest, SettingsInForceComeBeforeTheFilesValues) {
  Controller::BridgeSettingsView file{
      .mode = "", .secret = " from-file ", .seeds = {"http://hub"}, .advertise_url = ""};
  auto v = container_->Cluster().BridgeSettings(file);
  EXPECT_EQ(v.mode, "both") << "no mode anywhere";
  EXPECT_EQ(v.secret, "from-file");
  EXPECT_EQ(v.seeds, std::vector<std::string>{"http://hub"});

  Activate();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(container_->Cluster().ConfigureBridge(Bridge("push"), "http://me"));
  v = container_->Cluster().BridgeSettings(file);
  EXPECT_EQ(v.mode, "push");
  EXPECT_EQ(v.secret, "bridge-secret");
  EXPECT_EQ(v.seeds, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_EQ(v.advertise_url, "http://me");
}

}  // namespace
}  // namespace keldra::app::clusternode
