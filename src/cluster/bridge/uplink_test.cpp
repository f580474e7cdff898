#include "cluster/bridge/uplink.h"

#include <gtest/gtest.h>

namespace keldra::cluster::bridge {
namespace {

using Config = raft::RaftBridgeConfig;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UplinkTest, ModesNormaliseWhateverTheCase) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"push", "push"},
                                                                          {" UPLINK ", "push"},
                                                                          {"send", "push"},
                                                                          {"Receive", "receive"},
                                                                          {"hub", "receive"},
                                                                          {"", "both"},
                                                                          {"sideways", "both"}}) {
    EXPECT_EQ(NormalizeMode(in), want) << in;
  }
}

TEST(UplinkTest, AShippingNodePublishesOnlyWhatDiffers) {
  Config local{.RemoteSeeds = {"http://hub1", "http://hub2"}, .SharedSecret = "s", .Mode = "push"};
  EXPECT_EQ(UplinkToPublish(local, {}), (Pairs{{"bridge_shared_secret", "s"},
                                               {"bridge_remote_seeds", "http://hub1,http://hub2"},
                                               {"bridge_mode", "push"}}));
  EXPECT_TRUE(UplinkToPublish(local, {"s", "http://hub1,http://hub2", "uplink"}).empty());
  EXPECT_EQ(UplinkToPublish(local, {"old", "http://hub1,http://hub2", "push"}),
            (Pairs{{"bridge_shared_secret", "s"}}));
}

TEST(UplinkTest, OtherNodesTakeOverAPublishedUplink) {
  StoredUplink stored{"s", " http://hub1 ,, http://hub2", "push"};
  auto wanted = UplinkToAdopt("both", Config{}, stored);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->RemoteSeeds, (std::vector<std::string>{"http://hub1", "http://hub2"}));
  EXPECT_EQ(wanted->Mode, "push");
  EXPECT_TRUE(wanted->Enabled);

  EXPECT_FALSE(UplinkToAdopt("receive", Config{}, stored)) << "a hub never becomes a site";
  EXPECT_FALSE(UplinkToAdopt("both", Config{}, {"s", "", "push"})) << "nothing to adopt";
  Config same{.RemoteSeeds = {"http://hub1", "http://hub2"}, .SharedSecret = "s", .Mode = "push"};
  EXPECT_FALSE(UplinkToAdopt("push", same, stored)) << "a node that ships publishes instead";
  Config adopted = same;
  adopted.SharedSecret = "";
  EXPECT_TRUE(UplinkToAdopt("push", adopted, stored));
}

TEST(UplinkTest, TheSecretIsStoredSealedUnderTheClusterSecret) {
  auto sealed = SealUplinkSecret("cluster-secret", "bridge-secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("bridge-secret"), std::string::npos);
  auto opened = OpenUplinkSecret({"", "wrong", "cluster-secret"}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "bridge-secret");
  EXPECT_FALSE(OpenUplinkSecret({"wrong"}, *sealed));
  EXPECT_FALSE(OpenUplinkSecret({}, *sealed));
}

TEST(UplinkTest, AHubIsTrustedWithTheKeyItFirstShowed) {
  EXPECT_EQ(JudgeHubKey("", "hub", "k1"), HubKey::kTrustNew);
  EXPECT_EQ(JudgeHubKey("not json", "hub", "k1"), HubKey::kTrustNew);
  std::string trusted = TrustHubKey(R"({"other":"k9"})", "hub", "k1");
  EXPECT_EQ(JudgeHubKey(trusted, "hub", "k1"), HubKey::kKnown);
  EXPECT_EQ(JudgeHubKey(trusted, "hub", "k2"), HubKey::kChanged);
  EXPECT_EQ(JudgeHubKey(trusted, "other", "k9"), HubKey::kKnown) << "other hubs stay trusted";
}

}  // namespace
}  // namespace keldra::cluster::bridge
