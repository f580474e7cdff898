/*
 * Checks the mount guard against a fake file system whose /hang path blocks on a latch, so each
 * test decides when a stuck request returns. Requests go through the guard to the fake, and the
 * answers show whether a path was measured, failed by itself or was given up. A test that left
 * /hang blocked counts the latch down and then waits until the path is no longer stuck.
 */
#include "metrics/disk/mount_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace keldra::metrics::disk {
namespace {

using std::chrono::milliseconds;

// Answers at once, except for /hang, which blocks until the test releases it.
struct FakeStatFs {
  // Opens once and stays open, so a /hang request made after the release returns at once. Each
  // test counts it down at most once, since a latch must not go below zero.
  std::latch release{1};
  // Atomic because the guard calls the fake from its worker threads while the test reads the
  // count.
  std::atomic<int> hang_calls{0};
  std::atomic<int> calls{0};

  Result<sys::FsUsage> operator()(const std::string& path) {
    ++calls;
    if (path == "/hang") {
      ++hang_calls;
      release.wait();
    }
    if (path == "/gone") return Failf("statfs {}: No such file or directory", path);
    return sys::FsUsage{.path = path, .total = 100, .used = 40};
  }
};

TEST(MountGuardTest, PassesAnswersAndErrorsThrough) {
  FakeStatFs fake;
  MountGuard guard([&](const std::string& p) { return fake(p); });
  for (int i = 0; i < 3; ++i) {
    auto u = guard.Usage("/data");
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->path, "/data");
    EXPECT_EQ(u->total, 100u);
  }
  // An error from the file system itself is an answer: it is not reported as a timeout and does
  // not mark the path stuck.
  auto gone = guard.Usage("/gone");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(kErrMountTimeout));
  EXPECT_FALSE(guard.Stuck("/gone"));
}

TEST(MountGuardTest, AHangingMountCostsOneWaitAndAnswersAgainOnceItReturns) {
  FakeStatFs fake;
  MountGuard guard([&](const std::string& p) { return fake(p); });

  // The request cannot answer before the test releases it, so a zero budget gives up at once.
  auto first = guard.Usage("/hang", milliseconds(0));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrMountTimeout));
  EXPECT_EQ(first.error().Message(), "mount point timeout");
  EXPECT_TRUE(guard.Stuck("/hang"));

  // While it hangs, later requests fail without asking the file system again, and other
  // mounts are measured as usual on a fresh worker.
  auto again = guard.Usage("/hang");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrMountTimeout));
  EXPECT_TRUE(guard.Usage("/data"));

  fake.release.count_down();
  while (guard.Stuck("/hang")) std::this_thread::yield();
  auto after = guard.Usage("/hang");
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(fake.hang_calls.load(), 2) << "the first request and this one; none while stuck";
}

TEST(MountGuardTest, ABatchAnswersInOrderAroundHangingPaths) {
  FakeStatFs fake;
  MountGuard guard([&](const std::string& p) { return fake(p); });
  // Marks /hang stuck beforehand, so the batch below fails it at once instead of waiting out the
  // default five seconds.
  ASSERT_FALSE(guard.Usage("/hang", milliseconds(0)));

  auto got = guard.UsageOf({"/a", "/hang", "/gone", "/b"});
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->path, "/a");
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().Is(kErrMountTimeout));
  ASSERT_FALSE(got[2]);
  EXPECT_FALSE(got[2].error().Is(kErrMountTimeout));
  ASSERT_TRUE(got[3]);
  EXPECT_EQ(got[3]->path, "/b");

  // The guard's callable holds fake by reference, so the blocked request has to return before fake
  // goes out of scope.
  fake.release.count_down();
  while (guard.Stuck("/hang")) std::this_thread::yield();
}

TEST(MountGuardTest, APathThatHangsMidBatchIsAbandonedAndTheRestGoOn) {
  FakeStatFs fake;
  MountGuard guard([&](const std::string& p) { return fake(p); });
  // The budget is a real wait here, spent once on /hang; the other paths answer at once.
  auto got = guard.UsageOf({"/a", "/hang", "/b", "/c"}, milliseconds(300));
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->path, "/a");
  ASSERT_FALSE(got[1]);
  EXPECT_TRUE(got[1].error().Is(kErrMountTimeout));
  EXPECT_TRUE(guard.Stuck("/hang"));
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->path, "/b");
  ASSERT_TRUE(got[3]);
  EXPECT_EQ(got[3]->path, "/c");

  fake.release.count_down();
  while (guard.Stuck("/hang")) std::this_thread::yield();
}

TEST(MountGuardTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  FakeStatFs fake;
  MountGuard guard([&](const std::string& p) { return fake(p); });
  std::vector<std::jthread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread asks for a path of its own, so an answer handed to the wrong caller shows up
        // as a different path.
        std::string path = "/m" + std::to_string(t);
        auto u = guard.Usage(path);
        if (u && u->path == path) ++right;
      }
    });
  }
  // Clearing joins the threads, so the count is final when it is read: 4 threads times 50 requests
  // make 200.
  threads.clear();
  EXPECT_EQ(right.load(), 200);
}

}  // namespace
}  // namespace keldra::metrics::disk
