/*
 * Checks that ParseLoadAvg reads the first three fields exactly, and that empty, short,
 * non-numeric, negative and NaN input fails instead of giving zeros.
 */
#include "lib/sys/loadavg.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

TEST(ParseLoadAvgTest, ReadsTheThreeAverages) {
  auto avg = ParseLoadAvg("0.52 1.58 12.59 2/1234 56789\n");
  ASSERT_TRUE(avg);
  EXPECT_EQ(*avg, (LoadAvg{0.52, 1.58, 12.59}));
  for (std::string_view bad : {"", "0.52 1.58\n", "0.52 x 1\n", "-1 0 0\n", "nan 0 0\n"}) {
    EXPECT_FALSE(ParseLoadAvg(bad)) << bad;
  }
}

}  // namespace
}  // namespace keldra::sys
