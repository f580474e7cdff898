/*
 * Tests the id rule on accepted and refused samples, the exact wording of the refusal, and which
 * setting a bad configuration is blamed on.
 */
#include "cluster/raft/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldra::cluster::raft {
namespace {

TEST(IdentityTest, TakesOnlyIdsThatAreSafeInHeadersFilesAndTheSettingsFile) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "node-1", "site-3fa2c1", "Pve.Lab_2", std::string(64, 'x')}) {
    EXPECT_TRUE(ValidIdentity(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside "a\0b"; without it the string would end at "a" and
  // be valid. The 65 characters here and the 64 above pin both sides of the limit.
  for (const std::string& bad : std::vector<std::string>{
           "", "x\r\nSet-Cookie: a=b", "x\n", std::string("a\0b", 3), "two words", "-lead",
           ".hidden", "_x", "a/b", "a:b", "ä", "a\tb", std::string(65, 'x')}) {
    EXPECT_FALSE(ValidIdentity(bad)) << bad;
  }
  auto st = CheckIdentity("node_id", "a\r\nb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "node_id must be 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or "
            "digit");
}

TEST(IdentityTest, AConfigurationNamesTheSettingThatIsWrong) {
  RaftConfig cfg{.ClusterID = "c1", .NodeID = "a"};
  EXPECT_TRUE(CheckIdentity(cfg));
  cfg.NodeID = "";
  EXPECT_TRUE(CheckIdentity(cfg)) << "filled in later";
  cfg.NodeID = "a b";
  ASSERT_FALSE(CheckIdentity(cfg));
  EXPECT_TRUE(CheckIdentity(cfg).error().Message().starts_with("RAFT_NODE_ID must be"));
  // NodeID is still "a b", so this also shows that the cluster id is checked first.
  cfg.ClusterID = "c\n1";
  EXPECT_TRUE(CheckIdentity(cfg).error().Message().starts_with("RAFT_CLUSTER_ID must be"));
}

}  // namespace
}  // namespace keldra::cluster::raft
