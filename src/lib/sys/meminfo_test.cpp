/*
 * Covers the two stages of the memory figures separately: parsing text into MemInfo, and deriving
 * the physical and swap figures from a MemInfo built by hand. The parser's test uses kB amounts
 * and expects bytes, while the derivation tests use small round numbers, since the arithmetic does
 * not depend on the unit. Several cases exist to show that unsigned subtraction does not wrap.
 */
#include "lib/sys/meminfo.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

constexpr std::uint64_t kKiB = 1024;

// The input mixes wanted lines with three that must leave no trace: SwapCached is an unknown key,
// HugePages_Total has no unit, and Bogus is neither known nor a number. Shmem and SReclaimable
// come last, so the result cannot depend on the lines being in the order of the struct.
TEST(ParseMemInfoTest, ReadsTheLinesInBytes) {
  auto m = ParseMemInfo(
      "MemTotal:       16000000 kB\n"
      "MemFree:         2000000 kB\n"
      "MemAvailable:    9000000 kB\n"
      "Buffers:          500000 kB\n"
      "Cached:          6000000 kB\n"
      "SwapCached:            0 kB\n"
      "Active:          7000000 kB\n"
      "Inactive:        4000000 kB\n"
      "SwapTotal:       2000000 kB\n"
      "SwapFree:        1500000 kB\n"
      "Shmem:            300000 kB\n"
      "SReclaimable:     400000 kB\n"
      "HugePages_Total:       7\n"
      "Bogus:               xyz kB\n");
  ASSERT_TRUE(m) << m.error().Message();
  // Comparing the whole struct also catches a value stored in the wrong field, as the amounts all
  // differ.
  EXPECT_EQ(*m, (MemInfo{.mem_total = 16000000 * kKiB,
                         .mem_free = 2000000 * kKiB,
                         .mem_available = 9000000 * kKiB,
                         .buffers = 500000 * kKiB,
                         .cached = 6000000 * kKiB,
                         .s_reclaimable = 400000 * kKiB,
                         .shmem = 300000 * kKiB,
                         .active = 7000000 * kKiB,
                         .inactive = 4000000 * kKiB,
                         .swap_total = 2000000 * kKiB,
                         .swap_free = 1500000 * kKiB}));
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n")) << "no MemTotal";
}

// Used memory leaves out what the kernel can hand back at once: on a host whose page cache
// fills most of memory, counting the cache as used would report it as nearly full.
TEST(ToVirtualMemoryTest, UsedLeavesOutReclaimableCache) {
  struct Case {
    std::string name;
    MemInfo in;
    std::uint64_t available, used;
    double percent;
  };
  // An initializer that leaves out mem_available keeps it empty, which selects the fallback sum.
  // The second case works out as 100 + 50 + 600 + 30 - 80 = 700 available, so 300 of 1000 is used.
  const Case cases[] = {
      {"kernel reports MemAvailable",
       {.mem_total = 1000, .mem_free = 100, .mem_available = 750, .buffers = 50, .cached = 600},
       750,
       250,
       25},
      {"older kernel: free + buffers + cached + reclaimable slab - shmem",
       {.mem_total = 1000,
        .mem_free = 100,
        .buffers = 50,
        .cached = 600,
        .s_reclaimable = 30,
        .shmem = 80},
       700,
       300,
       30},
      {"shmem larger than the sum never goes negative",
       {.mem_total = 1000, .mem_free = 10, .shmem = 500},
       0,
       1000,
       100},
      {"available beyond total is capped", {.mem_total = 1000, .mem_available = 5000}, 1000, 0, 0},
      {"no total", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMemory v = ToVirtualMemory(c.in);
    EXPECT_EQ(v.total, c.in.mem_total);
    EXPECT_EQ(v.available, c.available);
    EXPECT_EQ(v.used, c.used);
    EXPECT_DOUBLE_EQ(v.used_percent, c.percent);
  }
  // The loop above checks only the derived figures. This one compares every field, including those
  // copied straight across and cached, which is 600 + 30 = 630 because reclaimable slab is added
  // to it.
  VirtualMemory v = ToVirtualMemory({.mem_total = 1000,
                                     .mem_free = 100,
                                     .mem_available = 700,
                                     .buffers = 50,
                                     .cached = 600,
                                     .s_reclaimable = 30,
                                     .shmem = 80,
                                     .active = 400,
                                     .inactive = 300});
  EXPECT_EQ(v, (VirtualMemory{.total = 1000,
                              .available = 700,
                              .used = 300,
                              .used_percent = 30,
                              .free = 100,
                              .active = 400,
                              .inactive = 300,
                              .buffers = 50,
                              .cached = 630,
                              .shared = 80}));
}

TEST(ToSwapMemoryTest, UsedIsTotalLessFree) {
  EXPECT_EQ(ToSwapMemory({.swap_total = 100, .swap_free = 40}),
            (SwapMemory{.total = 100, .used = 60, .free = 40}));
  EXPECT_EQ(ToSwapMemory({}), SwapMemory{}) << "no swap";
  // More free than total is inconsistent input: used stops at 0 and free is cut to 100, so used +
  // free still equals total.
  EXPECT_EQ(ToSwapMemory({.swap_total = 100, .swap_free = 140}),
            (SwapMemory{.total = 100, .used = 0, .free = 100}));
}

}  // namespace
}  // namespace keldra::sys
