/*
 * Checks how raw statfs figures become usage, with hand-made counts and then against a real
 * directory. The conversion tests call UsageFromCounts directly, so they need no mount and can
 * feed it figures that contradict each other. The last test goes through StatFs and asserts
 * nothing that depends on the size of the disk.
 */
#include "lib/sys/statvfs.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::sys {
namespace {

TEST(UsageFromCountsTest, ComputesSpaceAndInodesAsDfShowsThem) {
  // 100 blocks of 4 KiB; 30 free of which 20 are free for users (10 reserved for root).
  FsUsage u = UsageFromCounts("/data", {.blocks = 100,
                                        .bfree = 30,
                                        .bavail = 20,
                                        .frsize = 4096,
                                        .files = 1000,
                                        .ffree = 750,
                                        .magic = 0xEF53});
  EXPECT_EQ(u.path, "/data");
  EXPECT_EQ(u.fstype, "ext4");
  EXPECT_EQ(u.total, 100u * 4096);
  EXPECT_EQ(u.free, 20u * 4096);
  // Used is blocks minus bfree, 100 - 30 = 70, so the 10 reserved blocks show up neither as used
  // nor as free.
  EXPECT_EQ(u.used, 70u * 4096);
  // The divisor is 70 used + 20 available = 90 blocks, which gives about 77.8 % where the total of
  // 100 would give 70 %.
  EXPECT_DOUBLE_EQ(u.used_percent, 70.0 / 90.0 * 100.0);
  EXPECT_EQ(u.inodes_total, 1000u);
  EXPECT_EQ(u.inodes_used, 250u);
  EXPECT_EQ(u.inodes_free, 750u);
  EXPECT_DOUBLE_EQ(u.inodes_used_percent, 25.0);
}

TEST(UsageFromCountsTest, EmptyAndInconsistentFiguresGiveZeroesNotNonsense) {
  // A pseudo file system reports nothing; a racy one may report more free than total.
  FsUsage empty = UsageFromCounts("/proc", {.frsize = 4096, .magic = 0x9fa0});
  EXPECT_EQ(empty.fstype, "proc");
  EXPECT_EQ(empty.total, 0u);
  // With no blocks the divisor is 0; a NaN from 0 / 0 would fail this comparison.
  EXPECT_EQ(empty.used_percent, 0.0);
  EXPECT_EQ(empty.inodes_used_percent, 0.0);
  FsUsage odd = UsageFromCounts("/x", {.blocks = 10,
                                       .bfree = 12,
                                       .bavail = 12,
                                       .frsize = 1,
                                       .files = 5,
                                       .ffree = 9,
                                       .magic = 0x12345});
  // Unsigned 10 - 12 would wrap to a huge number, as would 5 - 9 for the inodes below, so both
  // must be held at zero.
  EXPECT_EQ(odd.used, 0u);
  EXPECT_EQ(odd.inodes_used, 0u);
  EXPECT_EQ(odd.fstype, "");
}

TEST(StatFsTest, MeasuresARealDirectoryAndReportsAMissingOne) {
  testing::TempDir dir;
  auto u = StatFs(dir.Path());
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_GT(u->total, 0u);
  EXPECT_EQ(u->path, dir.Path());
  auto missing = StatFs(dir.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace keldra::sys
