/*
 * Exercises two pieces of cluster set-up against real inputs: writing RAFT_* lines into a .env
 * file, and checking that an enabled node has the settings it needs. The write cases lay down a
 * file in a temporary directory, pass a ConfigWriter for it to the function, then look at the file
 * itself. The settings check needs no file, only a config struct.
 */
#include "app/server/cluster_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace keldra::app::server {
namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(WriteRaftEnvLinesTest, SetsTheClusterLinesAndKeepsEverythingElse) {
  testing::TempDir dir;
  const std::string path = dir.Join(".env");
  std::ofstream(path)
      << "JWT_SECRET=keep-me\nREFRESH_SECRET=keep-too\nRAFT_NODE_ID=old\nADDR=:9090\n";
  platform::setup::ConfigWriter writer(path, nullptr);
  // RAFT_NODE_ID already has a line and gets the new value; the other two keys have none yet and
  // are added.
  auto written = WriteRaftEnvLines(
      writer, {{"RAFT_NODE_ID", "b"}, {"RAFT_ENABLED", "true"}, {"RAFT_CLUSTER_ID", "c1"}});
  ASSERT_TRUE(written) << written.error().Message();
  auto values = writer.ReadCurrentConfig();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->RaftNodeID, "b");
  EXPECT_EQ(values->RaftEnabled, "true");
  EXPECT_EQ(values->RaftClusterID, "c1");
  EXPECT_EQ(values->JWTSecret, "keep-me");
  EXPECT_EQ(values->Addr, ":9090");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits alone; 0600 lets just the owner read a file that holds
  // secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::ifstream(path + ".tmp").good()) << "the temporary file was renamed away";
}

TEST(WriteRaftEnvLinesTest, RefusesValuesThatWouldAddLinesAndLeavesTheFileAlone) {
  testing::TempDir dir;
  const std::string path = dir.Join(".env");
  std::ofstream(path) << "JWT_SECRET=keep-me\n";
  platform::setup::ConfigWriter writer(path, nullptr);
  // The explicit length 4 keeps the NUL inside the third value (c, 1, NUL, x); without it the
  // string would end at "c1".
  for (const std::string& bad :
       {std::string("c1\nJWT_SECRET=attacker"), std::string("c1\r"), std::string("c1\0x", 4)}) {
    EXPECT_FALSE(WriteRaftEnvLines(writer, {{"RAFT_CLUSTER_ID", bad}}));
  }
  EXPECT_FALSE(WriteRaftEnvLines(writer, {{"NOT_A_SETTING", "x"}}));
  EXPECT_EQ(Read(path), "JWT_SECRET=keep-me\n");
}

TEST(CheckRaftSettingsTest, NamesWhatAClusterNodeLacks) {
  // NodeID is left out and BindAddr is one blank. Both are reported, so a blank counts as unset.
  cluster::raft::RaftConfig cfg{.Enabled = true, .ClusterID = "c1", .BindAddr = " "};
  auto st = CheckRaftSettings(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RAFT_ENABLED=true needs RAFT_NODE_ID, RAFT_BIND_ADDR set");
  cfg.Enabled = false;
  EXPECT_TRUE(CheckRaftSettings(cfg));
  EXPECT_TRUE(
      CheckRaftSettings({.Enabled = true, .ClusterID = "c", .NodeID = "n", .BindAddr = ":7000"}));
}

}  // namespace
}  // namespace keldra::app::server
