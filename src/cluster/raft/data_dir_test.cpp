/*
 * Checks the choice of the consensus directory against real temporary directories, because
 * IntoDataDir asks the file system whether the redirected directory exists. One table drives
 * IntoDataDir alone, then the same paths go through ChooseRaftDataDir and RaftDataDirSetting.
 */
#include "cluster/raft/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace keldra::cluster::raft {
namespace {

// A settings file brought along from another data directory names that directory's consensus
// log; the one copied into this data directory is meant.
TEST(RaftDataDirTest, APathIntoAnotherDataDirectoryIsReadInThisOne) {
  // `root` takes the place of "/" so that a container marker on the machine running the test
  // cannot change the default.
  keldra::testing::TempDir old_dir, here, root;
  std::filesystem::create_directories(old_dir.Join("raft"));
  std::filesystem::create_directories(here.Join("raft"));
  // The stored path need not exist ("/nowhere/any/raft" is redirected), but its last part must be
  // a directory here: "consensus" is not, so nothing is returned. Relative and empty paths are
  // left alone.
  struct Case {
    std::string stored;
    std::optional<std::string> used;
  } cases[] = {
      {old_dir.Join("raft"), here.Join("raft")},
      {old_dir.Join("raft/"), here.Join("raft")},
      {"/nowhere/any/raft", here.Join("raft")},
      {here.Join("raft"), std::nullopt},
      {old_dir.Join("consensus"), std::nullopt},
      {"data/raft", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IntoDataDir(c.stored, here.Path()), c.used) << c.stored;
  EXPECT_EQ(IntoDataDir(old_dir.Join("raft"), ""), std::nullopt) << "no data directory set";

  const RaftDataDirChoice moved = ChooseRaftDataDir(old_dir.Join("raft"), here.Path(), root.Path());
  EXPECT_EQ(moved.dir, here.Join("raft"));
  ASSERT_TRUE(moved.moved);
  EXPECT_EQ(moved.moved->Variable, "RAFT_DATA_DIR");
  EXPECT_EQ(moved.moved->Stored, old_dir.Join("raft"));
  EXPECT_EQ(moved.moved->Used, here.Join("raft"));
  EXPECT_FALSE(ChooseRaftDataDir("", here.Path(), root.Path()).moved)
      << "the default is this data directory's";
  EXPECT_FALSE(ChooseRaftDataDir(old_dir.Join("raft"), "", root.Path()).moved)
      << "no data directory set";
  // The data directory as set may carry white space around it.
  EXPECT_EQ(ChooseRaftDataDir(old_dir.Join("raft"), " " + here.Path() + " ", root.Path()).dir,
            here.Join("raft"));
  EXPECT_EQ(RaftDataDirSetting(here.Join("raft"), here.Path()), "");
  // Both sides are normalised before the comparison, so "./raft" counts as the default too.
  EXPECT_EQ(RaftDataDirSetting(here.Join("./raft"), here.Path()), "");
  EXPECT_EQ(RaftDataDirSetting(here.Join("raft"), " " + here.Path() + " "), "");
  EXPECT_EQ(RaftDataDirSetting("/srv/consensus", here.Path()), "/srv/consensus");
  EXPECT_EQ(RaftDataDirSetting(here.Join("raft"), ""), here.Join("raft"))
      << "without a data directory the path is written as it is";
}

}  // namespace
}  // namespace keldra::cluster::raft
