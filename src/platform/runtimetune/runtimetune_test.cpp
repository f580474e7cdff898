#include "platform/runtimetune/runtimetune.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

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

// After a big block was freed, glibc would serve the next big ones from its heaps and keep them;
// once tuned, each big block still gets pages of its own, which go back when it is freed.
TEST(TuneAllocator, BigBlocksKeepPagesOfTheirOwnAfterABigFree) {
  TuneAllocator();
  auto allocate = [](std::size_t n) {
    void* volatile p = std::malloc(n);
    std::memset(p, 1, n);
    return p;
  };
  std::free(allocate(8 << 20));
  void* block = allocate(1 << 20);
  EXPECT_GE(mallinfo2().hblkhd, std::size_t{1} << 20) << "the block has pages of its own";
  std::free(block);
  EXPECT_EQ(mallinfo2().hblkhd, 0u) << "and they are gone once it is freed";
}

}  // namespace
}  // namespace keldra::platform::runtimetune
