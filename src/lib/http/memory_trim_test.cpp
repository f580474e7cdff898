/*
 * Runs MemoryTrimmer with its real background thread and watches the trim counter, polling because
 * the moment of a trim depends on scheduling.
 */
#include "lib/http/memory_trim.h"

#include <gtest/gtest.h>

#include <thread>

namespace keldra::http {
namespace {

// Polls about every 10 ms for some ten seconds, then asks one last time.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(MemoryTrimmerTest, TrimsOnceAfterABurstOfLargeBodiesAndNeverForSmallOnes) {
  MemoryTrimmer trimmer(std::chrono::milliseconds(50));
  trimmer.Note(100);
  trimmer.Note(MemoryTrimmer::kLargeBody - 1);
  // Four settle times, long enough for a trim started by either small body to show in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(trimmer.Trims(), 0u);

  for (int i = 0; i < 20; ++i) trimmer.Note(MemoryTrimmer::kLargeBody);
  ASSERT_TRUE(WaitFor([&] { return trimmer.Trims() >= 1; }));

  trimmer.Note(1 << 20);
  ASSERT_TRUE(WaitFor([&] { return trimmer.Trims() >= 2; }));
}

TEST(MemoryTrimmerTest, StopsPromptlyWithATrimPending) {
  auto trimmer = std::make_unique<MemoryTrimmer>(std::chrono::hours(1));
  trimmer->Note(1 << 20);
  trimmer.reset();  // joins: a settle time of an hour must not hold it
}

}  // namespace
}  // namespace keldra::http
