/*
 * Feeds ParseDiskStats literal /proc/diskstats text and checks the devices it returns, without
 * touching a real disk. One test covers both line layouts, eleven counters and seventeen; the
 * other mixes unusable lines with a usable one. Sector counts are written as products of 512, so
 * the expected bytes show the conversion.
 */
#include "lib/sys/diskstats.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

TEST(ParseDiskStatsTest, ReadsOldAndNewLayouts) {
  auto disks = ParseDiskStats(
      "   8       0 sda 5120 12 2048000 3400 1024 8 409600 2200 2 5100 5600\n"
      " 259       0 nvme0n1 120394 3021 9876543 45210 88211 40122 7654321 99120 0 101200 144330 "
      "0 0 0 0 4410 1200\n");
  ASSERT_EQ(disks.size(), 2u);
  // The whole struct is compared through its defaulted equality, so two swapped counters would
  // fail here.
  EXPECT_EQ(disks[0], (DiskIOStats{.major = 8,
                                   .minor = 0,
                                   .name = "sda",
                                   .read_count = 5120,
                                   .merged_read_count = 12,
                                   .read_bytes = 2048000ull * 512,
                                   .read_time = 3400,
                                   .write_count = 1024,
                                   .merged_write_count = 8,
                                   .write_bytes = 409600ull * 512,
                                   .write_time = 2200,
                                   .iops_in_progress = 2,
                                   .io_time = 5100,
                                   .weighted_io = 5600}));
  EXPECT_EQ(disks[1].name, "nvme0n1");
  EXPECT_EQ(disks[1].weighted_io, 144330u) << "discard and flush counters are not shifted in";
}

TEST(ParseDiskStatsTest, SkipsShortAndMalformedLines) {
  auto disks = ParseDiskStats(
      "\n"
      "   8 0 sda 1 2 3 4 5 6 7 8 9 10\n"         // ten counters
      "   x 0 sdb 1 2 3 4 5 6 7 8 9 10 11\n"      // major
      "   8 16 sdc 1 2 3 zz 5 6 7 8 9 10 11\n");  // one bad counter
  // The bad fourth counter of sdc is the read time: it becomes 0 without moving its neighbours, so
  // the last field is still 11.
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sdc");
  EXPECT_EQ(disks[0].read_time, 0u);
  EXPECT_EQ(disks[0].weighted_io, 11u);
}

}  // namespace
}  // namespace keldra::sys
