/*
 * Tests the uplink decisions on plain values, with no database or running node. Local settings and
 * stored ones go in, and the returned pairs or configuration are compared with what a shipping
 * node, a hub's node or a node without settings should publish or take over. The last two tests
 * cover sealing the secret and remembering hub keys. Publishing cases compare whole lists, so the
 * order of the pairs is part of what they check.
 */
#include "cluster/bridge/uplink.h"

#include <gtest/gtest.h>

namespace keldra::cluster::bridge {
namespace {

using Config = raft::RaftBridgeConfig;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// An empty or unknown word is no error but falls back to "both".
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
  // Against empty stored settings all three pairs are due: the empty stored mode normalises to
  // "both", which is not "push".
  EXPECT_EQ(UplinkToPublish(local, {}), (Pairs{{"bridge_shared_secret", "s"},
                                               {"bridge_remote_seeds", "http://hub1,http://hub2"},
                                               {"bridge_mode", "push"}}));
  // The stored word "uplink" normalises to "push", so nothing differs.
  EXPECT_TRUE(UplinkToPublish(local, {"s", "http://hub1,http://hub2", "uplink"}).empty());
  EXPECT_EQ(UplinkToPublish(local, {"old", "http://hub1,http://hub2", "push"}),
            (Pairs{{"bridge_shared_secret", "s"}}));
}

TEST(UplinkTest, OtherNodesTakeOverAPublishedUplink) {
  StoredUplink stored{"s", " http://hub1 ,, http://hub2", "push"};
  auto wanted = SettingsToAdopt("both", Config{}, false, stored);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->RemoteSeeds, (std::vector<std::string>{"http://hub1", "http://hub2"}));
  EXPECT_EQ(wanted->Mode, "push");
  EXPECT_TRUE(wanted->Enabled);

  EXPECT_FALSE(SettingsToAdopt("receive", Config{}, false, stored))
      << "a hub of its own never becomes a site";
  EXPECT_FALSE(SettingsToAdopt("both", Config{}, false, {"s", "", "push"})) << "nothing to adopt";
  // Passes the check for empty stored text and is refused only once the blank pieces have been
  // dropped.
  EXPECT_FALSE(SettingsToAdopt("both", Config{}, false, {"s", " , ", "push"})) << "no seed in it";
  Config same{.RemoteSeeds = {"http://hub1", "http://hub2"}, .SharedSecret = "s", .Mode = "push"};
  EXPECT_FALSE(SettingsToAdopt("push", same, false, stored))
      << "a node that ships publishes instead";
  // With adopted set, the check for settings of the node's own is skipped; the answer comes from
  // comparing mode, secret and cleaned seeds.
  EXPECT_FALSE(SettingsToAdopt("push", same, true, stored)) << "taken over already";
  Config adopted = same;
  // Without a secret the node does not ship, so despite its mode and seeds it has nothing of its
  // own to publish and takes the stored uplink.
  adopted.SharedSecret = "";
  EXPECT_TRUE(SettingsToAdopt("push", adopted, false, stored));
}

// Every node of a hub receives with the secret set on one of them, whichever node leads; nodes
// that took settings over follow the cluster's settings from site to hub and back.
TEST(UplinkTest, AHubsSecretReachesEveryNodeAndTakenOverSettingsFollowTheCluster) {
  const StoredUplink hub{"s", "", "receive"};
  const StoredUplink site{"s2", "http://hub1", "push"};
  const Config none{};
  const Config receiving{.Enabled = true, .SharedSecret = "s", .Mode = "receive"};
  const Config shipping{
      .Enabled = true, .RemoteSeeds = {"http://hub1"}, .SharedSecret = "s2", .Mode = "push"};
  struct Case {
    std::string name;
    std::string mode;
    Config local;
    bool adopted;
    StoredUplink stored;
    std::optional<std::string> want_mode;  // none: nothing to take over
  };
  // Some rows differ mainly in the adopted flag: a receiving node whose secret is "x" keeps it as
  // its own, while one that took over "old" moves to the stored "s". The shipping node likewise
  // stays a site or becomes a hub by that flag alone.
  const std::vector<Case> cases = {
      {"a node without settings receives", "both", none, false, hub, "receive"},
      {"a hub node with its own secret keeps it", "receive", receiving, false, hub, std::nullopt},
      {"a hub node with another secret of its own keeps it",
       "receive",
       {.Enabled = true, .SharedSecret = "x", .Mode = "receive"},
       false,
       hub,
       std::nullopt},
      {"receiving already", "receive", receiving, true, hub, std::nullopt},
      {"a taken-over hub secret follows a change",
       "receive",
       {.Enabled = true, .SharedSecret = "old", .Mode = "receive"},
       true,
       hub,
       "receive"},
      {"a taken-over hub becomes a site", "receive", receiving, true, site, "push"},
      {"a taken-over site becomes a hub", "push", shipping, true, hub, "receive"},
      {"a site node of its own stays a site", "push", shipping, false, hub, std::nullopt},
      {"no secret stored", "both", none, false, {"", "", "receive"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SettingsToAdopt(c.mode, c.local, c.adopted, c.stored);
    // Has to be fatal: the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want_mode.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Mode, *c.want_mode) << c.name;
    EXPECT_TRUE(got->Enabled) << c.name;
    EXPECT_EQ(got->SharedSecret, c.stored.Secret) << c.name;
    if (*c.want_mode == "receive") {
      // Seeds left over from an earlier uplink would point a hub at another hub, so a taken-over
      // hub setting must have none.
      EXPECT_TRUE(got->RemoteSeeds.empty()) << c.name;
    }
  }
}

// Follows a hub's node through empty, equal, outdated and foreign stored settings, and shows that
// only the forced flag lets it replace a site's uplink.
TEST(UplinkTest, AHubNodePublishesItsSecretButLeavesASitesUplinkUnlessSavedThere) {
  const Config local{.Enabled = true, .SharedSecret = "s", .Mode = "receive"};
  EXPECT_TRUE(Hosts("receive", local));
  EXPECT_FALSE(Hosts("receive", Config{.Mode = "receive"})) << "no secret, nothing to share";
  // A secret alone does not make a hub: the mode has to be "receive", and "both" does not count.
  EXPECT_FALSE(Hosts("both", local));

  // No pair for the seeds here, as the stored ones are empty already.
  EXPECT_EQ(HubToPublish(local, {}, false),
            (Pairs{{"bridge_mode", "receive"}, {"bridge_shared_secret", "s"}}));
  EXPECT_TRUE(HubToPublish(local, {"s", "", "hub"}, false).empty());
  EXPECT_EQ(HubToPublish(local, {"old", "", "receive"}, false),
            (Pairs{{"bridge_shared_secret", "s"}}));
  const StoredUplink site{"s2", "http://hub1", "push"};
  EXPECT_TRUE(StoredShips(site));
  // The site's uplink has a secret, seeds and mode "push", so an unforced hub publishes nothing,
  // although all three values differ from its own.
  EXPECT_TRUE(HubToPublish(local, site, false).empty());
  // The seeds go first: a node of an earlier release takes secret and seeds for an uplink.
  EXPECT_EQ(HubToPublish(local, site, true), (Pairs{{"bridge_remote_seeds", ""},
                                                    {"bridge_mode", "receive"},
                                                    {"bridge_shared_secret", "s"}}));
}

TEST(UplinkTest, TheSecretIsStoredSealedUnderTheClusterSecret) {
  auto sealed = SealUplinkSecret("cluster-secret", "bridge-secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("bridge-secret"), std::string::npos);
  // The empty key is skipped, "wrong" fails to open the text, and the third key fits: a failed
  // attempt must not end the search.
  auto opened = OpenUplinkSecret({"", "wrong", "cluster-secret"}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "bridge-secret");
  EXPECT_FALSE(OpenUplinkSecret({"wrong"}, *sealed));
  // With no key to try, the result is still an error and not an empty secret.
  EXPECT_FALSE(OpenUplinkSecret({}, *sealed));
}

TEST(UplinkTest, AHubIsTrustedWithTheKeyItFirstShowed) {
  EXPECT_EQ(JudgeHubKey("", "hub", "k1"), HubKey::kTrustNew);
  // Stored text that cannot be parsed behaves like an empty store, so the hub counts as new.
  EXPECT_EQ(JudgeHubKey("not json", "hub", "k1"), HubKey::kTrustNew);
  // Starts from a store that already holds another hub, so the last check can show that adding a
  // key keeps the existing ones.
  std::string trusted = TrustHubKey(R"({"other":"k9"})", "hub", "k1");
  EXPECT_EQ(JudgeHubKey(trusted, "hub", "k1"), HubKey::kKnown);
  // A different key under a known id is reported as changed, which is a separate answer from a hub
  // not seen before.
  EXPECT_EQ(JudgeHubKey(trusted, "hub", "k2"), HubKey::kChanged);
  EXPECT_EQ(JudgeHubKey(trusted, "other", "k9"), HubKey::kKnown) << "other hubs stay trusted";
}

}  // namespace
}  // namespace keldra::cluster::bridge
