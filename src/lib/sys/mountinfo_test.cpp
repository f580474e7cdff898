/*
 * Tests the mount table parser on hand-written lines, on lines it must skip, and on a recorded
 * tree read from disk through ReadFile. The escape decoder is also tested directly, because its
 * incomplete escapes are easier to state without a whole line around them.
 */
#include "lib/sys/mountinfo.h"

#include <gtest/gtest.h>

#include "lib/sys/fs.h"

namespace keldra::sys {
namespace {

TEST(ParseMountInfoTest, ReadsFieldsAcrossOptionalTagsAndUndoesEscapes) {
  auto mounts = ParseMountInfo(
      "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
      "32 28 8:1 /exports /srv/data\\040share rw,noatime shared:32 master:4 - xfs /dev/sda1 rw\n"
      "40 28 0:50 / /mnt/tab\\011and\\134slash rw - ext4 /dev/my\\040disk rw\n"
      "41 28 0:51 / /mnt/plain rw - tmpfs tmpfs rw\n"
      "42 28 0:52 / - rw shared:9 - ext4 /dev/dash rw\n");
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0], (MountEntry{.device = "/dev/nvme0n1p2",
                                   .mountpoint = "/",
                                   .fstype = "ext4",
                                   .opts = {"rw", "relatime"}}));
  EXPECT_EQ(mounts[1].mountpoint, "/srv/data share");
  EXPECT_EQ(mounts[1].fstype, "xfs") << "two optional fields before the separator";
  EXPECT_EQ(mounts[2].mountpoint, "/mnt/tab\tand\\slash");
  EXPECT_EQ(mounts[2].device, "/dev/my disk");
  EXPECT_EQ(mounts[3].opts, (std::vector<std::string>{"rw"}));
  // The "-" mount point is field 4 counting from 0, before the search starts at field 6; the real
  // separator is found at field 7.
  EXPECT_EQ(mounts[4].mountpoint, "-") << "a mount point named like the separator";
  EXPECT_EQ(mounts[4].device, "/dev/dash");
}

// In the second line the "-" lands in the options position, where the search does not look, so no
// separator is found. The third has one, but only the type follows it. The last shows that a
// missing final line break loses nothing.
TEST(ParseMountInfoTest, SkipsLinesItCannotRead) {
  auto mounts = ParseMountInfo(
      "\n"
      "28 1 259:2 / / rw,relatime shared:1 ext4 /dev/nvme0n1p2 rw\n"  // no separator
      "28 1 259:2 / / - ext4 /dev/nvme0n1p2 rw\n"                     // no options field
      "28 1 259:2 / /ok rw - ext4\n"                                  // no source
      "29 1 8:1 / /data rw - xfs /dev/sda1 rw");                      // last line, no break
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mountpoint, "/data");
}

// An escape needs three octal digits: "\04" ends too early and "\089" has an 8, so their
// backslashes are copied as ordinary characters.
TEST(UnescapeMountFieldTest, LeavesIncompleteEscapesAlone) {
  EXPECT_EQ(UnescapeMountField("a\\040b"), "a b");
  EXPECT_EQ(UnescapeMountField("a\\04"), "a\\04");
  EXPECT_EQ(UnescapeMountField("a\\089"), "a\\089");
  EXPECT_EQ(UnescapeMountField("\\"), "\\");
}

TEST(ParseMountInfoTest, ReadsTheFixtureMachine) {
  auto text = ReadFile(std::string(KELDRA_HOSTTREE_DIR) + "/disk-host/proc/1/mountinfo");
  ASSERT_TRUE(text) << text.error().Message();
  auto mounts = ParseMountInfo(*text);
  ASSERT_EQ(mounts.size(), 16u);
  EXPECT_EQ(mounts[5].mountpoint, "/");
  EXPECT_EQ(mounts[8].mountpoint, "/srv/data share");
}

}  // namespace
}  // namespace keldra::sys
