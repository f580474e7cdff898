/*
 * Runs the collector against a fixed proc and sys tree and a fake file system, and checks which
 * disk stands for the machine, which mounts are measured and how long the mount table is kept.
 * FakeFS answers through a real MountGuard, so its calls run on the guard's worker threads while
 * the test thread reads the counts. The fake clock ages the partition list, but the guard's
 * budgets run on the real steady clock. Log lines go to a sink, where the tests count the
 * warnings.
 */
#include "metrics/disk/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "lib/sys/mountinfo.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"

namespace keldra::metrics::disk {
namespace {

// The tree that Make() hands to the collector as its proc and sys roots. Expected figures such as
// the 16 partitions and 7 IO counters depend on its files, so a change there must be matched here.
const std::string kTree = std::string(KELDRA_HOSTTREE_DIR) + "/disk-host";

using MemorySink = testing::LogLines;

// A file system per path: figures, an error text, or a hang until the test releases it.
class FakeFS {
 public:
  // `reserved` blocks are kept for root: neither used nor free to others, as statfs says.
  void Set(const std::string& path, std::uint64_t total, std::uint64_t used,
           std::uint64_t reserved = 0) {
    std::lock_guard lock(mu_);
    figures_[path] = {total, used, reserved};
  }
  // An error wins over figures set for the same path, so a test can fail "/" although the fixture
  // gave it a size.
  void Fail(const std::string& path, std::string message) {
    std::lock_guard lock(mu_);
    errors_[path] = std::move(message);
  }
  // Holds one path at a time, and is written without the lock, so call it before a worker can be
  // asking.
  void Hang(const std::string& path) { hang_ = path; }
  // Opens the latch for good: later calls for the hanging path pass straight through. The latch
  // counts one, so call this once per test.
  void Release() { release_.count_down(); }

  Result<sys::FsUsage> operator()(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      ++asked_[path];
    }
    // The wait sits between two locked sections: the call is already counted, so a test can see
    // that it has begun, and Asked() and calls for other paths are not blocked meanwhile.
    if (path == hang_) release_.wait();
    std::lock_guard lock(mu_);
    if (auto it = errors_.find(path); it != errors_.end()) return Failf("{}", it->second);
    auto it = figures_.find(path);
    if (it == figures_.end()) return Failf("statfs {}: No such file or directory", path);
    auto [total, used, reserved] = it->second;
    // Used and reserved together must not exceed the total, or this unsigned subtraction wraps
    // round.
    const std::uint64_t free = total - used - reserved;
    return sys::FsUsage{.path = path,
                        .fstype = "ext4",
                        .total = total,
                        .free = free,
                        .used = used,
                        .used_percent = 100.0 * used / (used + free)};
  }
  int Asked(const std::string& path) {
    std::lock_guard lock(mu_);
    return asked_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> figures_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, int> asked_;
  std::string hang_;
  std::latch release_{1};
};

// An absent list and an empty one both give an empty result here.
std::vector<std::string> MountPaths(const DiskMetric& m) {
  std::vector<std::string> out;
  if (m.Mounts) {
    for (const auto& u : *m.Mounts) out.push_back(u.Path);
  }
  return out;
}

class DiskCollectorTest : public ::testing::Test {
 protected:
  // The guard's workers are detached and its destructor does not wait for them, yet they call into
  // fs_. A test that hangs a path must therefore release it and wait until the guard no longer
  // reports it stuck before the fixture goes away.
  DiskCollectorTest() : guard_([this](const std::string& p) { return fs_(p); }) {
    logger_.AddSink(sink_);
    logger_.SetLevel(log::Level::kDebug);
    fs_.Set("/", 1000, 400);
    fs_.Set("/boot/efi", 50, 10);
    fs_.Set("/srv/data", 5000, 1000);
    fs_.Set("/srv/data share", 5000, 1000);
    fs_.Set("/mnt/usb", 64, 8);
    fs_.Set("/media/nas", 9000, 10);
    fs_.Set("/var/lib/postgresql", 300, 30);
    fs_.Set("/run", 16, 1);
    fs_.Fail("/mnt/sshfs", "statfs /mnt/sshfs: Transport endpoint is not connected");
    // /run/user/1000 answers "No such file or directory", which is not worth a warning.
  }

  // With is_dir answering false, the /host fallback cannot depend on the machine that runs the
  // tests. The collector borrows guard_ and clock_, so it must not outlive the fixture. Without
  // `parts` the mount table is read from the tree.
  std::unique_ptr<Collector> Make(std::string host_root = "", PartitionsFunc parts = {}) {
    CollectorOptions o;
    o.roots = {.proc = kTree + "/proc", .sys = kTree + "/sys"};
    o.host_root = host_root;
    o.is_dir = [](const std::string&) { return false; };
    o.partitions = std::move(parts);
    o.guard = &guard_;
    o.clock = &clock_;
    return std::make_unique<Collector>(logger_, std::move(o));
  }

  FakeFS fs_;
  MountGuard guard_;
  testing::FakeClock clock_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  log::Logger logger_{log::Options{.to_stderr = false}};
};

// The machine's disk figure and the row of "/" are one number: a root file system with blocks
// kept for root (ext4 keeps 5 %) must not read 40 % in one place and 50 % in the other.
TEST_F(DiskCollectorTest, DiskFigureIsTheRootRowsPercentage) {
  // Free becomes 1000 - 400 - 200 = 400, so the share in use is 400 / (400 + 400) = 50 %, while
  // used over total would give 40 %.
  fs_.Set("/", 1000, 400, 200);
  auto m = Make()->Collect(Context::Background());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Mounts);
  auto root = std::ranges::find(*m->Mounts, std::string("/"), &UsageStat::Path);
  ASSERT_NE(root, m->Mounts->end());
  EXPECT_DOUBLE_EQ(root->UsedPercent, 50.0);
  EXPECT_DOUBLE_EQ(m->UsagePercent, root->UsedPercent);
  EXPECT_EQ(m->Total, 1000u);
}

TEST_F(DiskCollectorTest, BareMachineMeasuresRealMountsAndListsStorage) {
  auto c = Make();
  auto m = c->Collect(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 1000u);
  EXPECT_EQ(m->Used, 400u);
  EXPECT_EQ(m->Free, 600u);
  EXPECT_DOUBLE_EQ(m->UsagePercent, 40.0);
  ASSERT_TRUE(m->Partitions);
  EXPECT_EQ(m->Partitions->size(), 16u) << "every mount is listed as a partition";
  EXPECT_EQ(
      (*m->Partitions)[5],
      (PartitionStat{
          .Device = "/dev/nvme0n1p2", .Mountpoint = "/", .Fstype = "ext4", .Opts = "rw,relatime"}));
  // /boot/efi is a system volume, /run a tmpfs, /mnt/sshfs failed, and the bind of /srv/data
  // is the same file system.
  EXPECT_EQ(MountPaths(*m), (std::vector<std::string>{"/", "/media/nas", "/mnt/usb", "/srv/data",
                                                      "/var/lib/postgresql"}));
  // Index 3 is /srv/data in the list above. FakeFS answers "ext4" for each path it knows, so "xfs"
  // cannot have come from the measurement.
  EXPECT_EQ((*m->Mounts)[3].Fstype, "xfs") << "the mount table names the type";
  for (const char* skipped : {"/proc", "/sys", "/dev", "/dev/pts", "/snap/core22/1033",
                              "/var/lib/docker/overlay2/3f1c/merged"}) {
    EXPECT_EQ(fs_.Asked(skipped), 0) << skipped;
  }
  EXPECT_EQ(sink_->Count("Failed to collect usage for mount"), 1) << "only /mnt/sshfs";

  ASSERT_TRUE(m->IOCounters);
  ASSERT_EQ(m->IOCounters->size(), 7u);
  EXPECT_EQ((*m->IOCounters)[0].Name, "nvme0n1");
  EXPECT_EQ((*m->IOCounters)[0].SerialNumber, "S64ANS0T512345K");
  // The kernel's diskstats count sectors of 512 bytes, whatever the block size of the disk.
  EXPECT_EQ((*m->IOCounters)[0].ReadBytes, 9876543ull * 512);
  EXPECT_EQ((*m->IOCounters)[5].Label, "vg0-pg");
}

TEST_F(DiskCollectorTest, WithoutRootThePrimaryIsTheLargestRealMountElseTheSum) {
  // With "/" gone, /srv/data with 5000 is the largest of the local mounts, ahead of
  // /var/lib/postgresql with 300 and /mnt/usb with 64.
  fs_.Fail("/", "statfs /: Permission denied");
  auto c = Make();
  auto m = c->Collect(Context::Background());
  ASSERT_TRUE(m);
  // /media/nas is larger, but a network file system is not this machine's disk.
  EXPECT_EQ(m->Total, 5000u);
  EXPECT_EQ(m->Used, 1000u);

  auto only_virtual = Make("", [] {
    return Result<std::vector<sys::MountEntry>>(std::vector<sys::MountEntry>{
        {"tmpfs", "/run", "tmpfs", {"rw"}}, {"nas:/", "/media/nas", "nfs4", {"rw"}}});
  });
  auto sum = only_virtual->Collect(Context::Background());
  ASSERT_TRUE(sum);
  // Neither mount can stand for the machine, so the figures are added up: 16 + 9000 in total, 1 +
  // 10 used and 15 + 8990 free.
  EXPECT_EQ(sum->Total, 9016u);
  EXPECT_EQ(sum->Used, 11u);
  EXPECT_EQ(sum->Free, 9005u);
}

TEST_F(DiskCollectorTest, HostRootModeReportsTheHostsDisks) {
  fs_.Set("/hostfs", 2000, 500);
  fs_.Set("/hostfs/srv/data", 5000, 1000);
  fs_.Set("/hostfs/var/lib/postgresql", 2000, 500);  // the root file system again
  // The spaces and the trailing slash must be dropped: FakeFS knows the path only as "/hostfs",
  // and any other spelling would fail and fall back to the normal mode.
  auto c = Make(" /hostfs/ ");
  auto m = c->Collect(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 2000u);
  EXPECT_EQ(m->Used, 500u);
  ASSERT_TRUE(m->Partitions);
  EXPECT_EQ(*m->Partitions,
            (std::vector<PartitionStat>{
                {.Device = "host-root", .Mountpoint = "/", .Fstype = "ext4", .Opts = "bind"},
                {.Device = "/dev/sda1",
                 .Mountpoint = "/srv/data",
                 .Fstype = "xfs",
                 .Opts = "rw,noatime"}}));
  // Measured under /hostfs but reported as the host itself names them, without the prefix.
  EXPECT_EQ(MountPaths(*m), (std::vector<std::string>{"/", "/srv/data"}));
  EXPECT_EQ((*m->Mounts)[0].Total, 2000u);
  EXPECT_EQ(fs_.Asked("/hostfs/boot/efi"), 0);
  EXPECT_EQ(fs_.Asked("/hostfs/srv/data share"), 0) << "one device, shortest mount point";
  EXPECT_EQ(fs_.Asked("/"), 0);
}

TEST_F(DiskCollectorTest, AnUnmeasurableHostRootFallsBackToTheNormalMode) {
  auto c = Make("/hostfs");  // answers "No such file or directory"
  auto m = c->Collect(Context::Background());
  ASSERT_TRUE(m);
  // These are the figures of "/" and the whole mount table, where the host root mode would list
  // only the host's real file systems.
  EXPECT_EQ(m->Total, 1000u);
  EXPECT_EQ(m->Partitions->size(), 16u);
}

TEST_F(DiskCollectorTest, PartitionListIsCachedForAMinuteAndSurvivesFailures) {
  int calls = 0;
  bool fail = false;
  auto c = Make("", [&]() -> Result<std::vector<sys::MountEntry>> {
    ++calls;
    if (fail) return Failf("mountinfo unreadable");
    return std::vector<sys::MountEntry>{{"/dev/sda1", "/", "ext4", {"rw"}}};
  });
  auto partitions = [&] { return c->Collect(Context::Background())->Partitions->size(); };

  EXPECT_EQ(partitions(), 1u);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(partitions(), 1u);
  EXPECT_EQ(calls, 1);

  // Now the list is exactly 60 s old, which is kPartitionsMaxAge and already too old. Both
  // collections below ask again and fail, which takes the calls from 1 to 3.
  clock_.Advance(std::chrono::seconds(1));
  fail = true;
  EXPECT_EQ(partitions(), 1u) << "the previous list answers";
  EXPECT_EQ(partitions(), 1u);
  EXPECT_EQ(calls, 3) << "a failure does not renew the list's time";
  EXPECT_EQ(sink_->Count("Failed to collect partitions"), 2);

  fail = false;
  EXPECT_EQ(partitions(), 1u);
  EXPECT_EQ(calls, 4);
}

TEST_F(DiskCollectorTest, AFirstFailureCachesAnEmptyList) {
  int calls = 0;
  auto c = Make("", [&]() -> Result<std::vector<sys::MountEntry>> {
    ++calls;
    return Failf("mountinfo unreadable");
  });
  EXPECT_TRUE(c->Collect(Context::Background())->Partitions->empty());
  clock_.Advance(std::chrono::seconds(30));
  c->Collect(Context::Background());
  // Unlike a failed renewal, a failure with no earlier list does start the minute: at 30 s the
  // empty list still answers, and at 60 s the table is read again.
  EXPECT_EQ(calls, 1);
  clock_.Advance(std::chrono::seconds(30));
  c->Collect(Context::Background());
  EXPECT_EQ(calls, 2);
}

TEST_F(DiskCollectorTest, AHangingMountIsSkippedSilentlyUntilItReturns) {
  // The zero budget below can run out before the worker has made its call, so the test then waits
  // until the call is counted. Otherwise the count of 1 checked later might still be 0.
  fs_.Hang("/media/nas");
  // The mount hangs already (another collector's request gave up on it).
  ASSERT_FALSE(guard_.Usage("/media/nas", std::chrono::milliseconds(0)));
  while (fs_.Asked("/media/nas") == 0) std::this_thread::yield();
  auto c = Make();
  auto m = c->Collect(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(MountPaths(*m),
            (std::vector<std::string>{"/", "/mnt/usb", "/srv/data", "/var/lib/postgresql"}));
  EXPECT_EQ(fs_.Asked("/media/nas"), 1) << "not asked again while it hangs";
  EXPECT_EQ(sink_->Count("mount point timeout"), 0);

  // The worker takes the path off the stuck list only after its call has returned, so the test
  // waits for that too. A collection started earlier could still skip /media/nas.
  fs_.Release();
  while (guard_.Stuck("/media/nas")) std::this_thread::yield();
  EXPECT_EQ(MountPaths(*c->Collect(Context::Background())),
            (std::vector<std::string>{"/", "/media/nas", "/mnt/usb", "/srv/data",
                                      "/var/lib/postgresql"}));
}

TEST_F(DiskCollectorTest, MissingCountersGiveAnEmptyListNotAFailure) {
  // Built by hand because Make() would point the roots at the tree. The partition reader is left
  // unset, so the collector's own one runs against a root that does not exist.
  CollectorOptions o;
  o.roots = {.proc = "/nonexistent", .sys = "/nonexistent"};
  o.is_dir = [](const std::string&) { return false; };
  o.guard = &guard_;
  o.clock = &clock_;
  Collector c(logger_, std::move(o));
  auto m = c.Collect(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IOCounters && m->IOCounters->empty());
  EXPECT_TRUE(m->Partitions && m->Partitions->empty());
  // The primary disk does not depend on the mount table: "/" is asked for even when no partition
  // is listed.
  EXPECT_EQ(m->Total, 1000u) << "/ is still measured";
  EXPECT_EQ(sink_->Count("Failed to collect IO counters"), 1);
}

}  // namespace
}  // namespace keldra::metrics::disk
