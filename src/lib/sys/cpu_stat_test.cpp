/*
 * Checks the parser on full, short and malformed cpu lines, then the percentage on pairs of
 * readings. The percentage cases share one earlier reading and vary only the later one, so each
 * expected value follows from the difference to it.
 */
#include "lib/sys/cpu_stat.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

// The two blanks after "cpu" must not count as an empty column, which would shift every value by
// one. The cpu0 line has other numbers, so mixing it in would show.
TEST(ParseCPUStatTest, ReadsTheAggregateLineOnly) {
  auto t = ParseCPUStat(
      "cpu  4705 356 584 3699176 23060 0 277 5 7 9\n"
      "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 0 0\n"
      "intr 114930548 113199788 3 0 5 263 0 4 [...]\n"
      "btime 1765700000\n");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, (CPUTicks{.user = 4705,
                          .nice = 356,
                          .system = 584,
                          .idle = 3699176,
                          .iowait = 23060,
                          .irq = 0,
                          .softirq = 277,
                          .steal = 5,
                          .guest = 7,
                          .guest_nice = 9}));
}

// Four columns are the minimum, and the rest stay 0. The refused texts are, in order: no line at
// all, no aggregate line, three columns, a letter, a sign and a value beyond 64 bits.
TEST(ParseCPUStatTest, ShortAndBrokenLines) {
  auto old = ParseCPUStat("cpu 1 2 3 4\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (CPUTicks{.user = 1, .nice = 2, .system = 3, .idle = 4}));
  for (std::string_view bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "cpu 1 2 x 4\n",
                               "cpu 1 2 -3 4\n", "cpu 99999999999999999999999 2 3 4\n"}) {
    EXPECT_FALSE(ParseCPUStat(bad)) << bad;
  }
}

TEST(BusyPercentTest, MeasuresTheShareBetweenTwoReadings) {
  // This reading totals 1000 ticks, 850 of them idle or iowait. In the first case the later one
  // totals 1600 with 1300 idle, so 600 ticks passed, 450 of them idle, and 150 / 600 is 25
  // percent.
  const CPUTicks before{.user = 100, .nice = 0, .system = 50, .idle = 800, .iowait = 50};
  struct Case {
    std::string name;
    CPUTicks after;
    double want;
  };
  const Case cases[] = {
      {"busy a quarter of the time",
       {.user = 200, .nice = 0, .system = 100, .idle = 1200, .iowait = 100},
       25},
      {"guest time is inside user and is not counted twice",
       {.user = 200, .system = 100, .idle = 1200, .iowait = 100, .guest = 80},
       25},
      {"steal, irq and softirq are busy",
       {.user = 100,
        .system = 50,
        .idle = 850,
        .iowait = 50,
        .irq = 10,
        .softirq = 10,
        .steal = 30},
       50},
      {"no time passed", before, 0},
      // The drop shrinks the interval; it never turns into busy time.
      {"iowait went backwards",
       {.user = 200, .system = 50, .idle = 900, .iowait = 40},
       100.0 * 100 / 190},
      {"counters reset", {.user = 1, .idle = 2}, 0},
  };
  // In the iowait case the sums are compared, not the single counters: the total grows by 190 and
  // idle plus iowait by 90, which leaves 100 busy.
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(BusyPercent(before, c.after), c.want) << c.name;
  }
}

}  // namespace
}  // namespace keldra::sys
