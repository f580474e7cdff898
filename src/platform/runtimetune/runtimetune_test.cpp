#include "platform/runtimetune/runtimetune.h"

#include <gtest/gtest.h>

#include <atomic>

namespace keldra::platform::runtimetune {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicRelease, ReleasesOnEveryTickUntilTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> releases{0};
  std::jthread loop = StartPeriodicRelease(ctx, 1ms, [&] { ++releases; });
  while (releases < 3) std::this_thread::sleep_for(1ms);
  cancel();
  loop.join();
  const int after = releases;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(releases, after) << "nothing runs once the context has ended";
}

TEST(PeriodicRelease, ANonPositivePeriodMeansTheDefault) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> releases{0};
  std::jthread loop = StartPeriodicRelease(ctx, 0s, [&] { ++releases; });
  std::this_thread::sleep_for(20ms);
  cancel();
  loop.join();
  EXPECT_EQ(releases, 0);  // the first tick would come after 120 s
}

}  // namespace
}  // namespace keldra::platform::runtimetune
