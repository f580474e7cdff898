/*
 * Follows a disk sample through storage: reduction to a row plus mount detail, saving for a host
 * at a chosen time, and reading back as the latest sample or a history window. The reduction is
 * tested alone without a database, while the other tests go through a fixture that must migrate
 * both the disk table and the shared detail table before it builds the repository. The tests start
 * from one common sample, so changing its numbers moves expectations in several of them.
 */
#include "metrics/disk/repository.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::disk {
namespace {

using namespace std::chrono_literals;

UsageStat StoredUsage(std::string path, std::uint64_t total, std::uint64_t used, double pct) {
  return UsageStat{
      .Path = std::move(path), .Fstype = "ext4", .Total = total, .Used = used, .UsedPercent = pct};
}

// The tmpfs partition at /run has no entry among the mounts, so two of the three partitions should
// survive the reduction.
DiskMetric Sample() {
  DiskMetric m{.Total = 1000, .Used = 400, .Free = 550, .UsagePercent = 40};
  m.Partitions = std::vector<PartitionStat>{
      {.Device = "/dev/sda2", .Mountpoint = "/", .Fstype = "ext4", .Opts = "rw"},
      {.Device = "tmpfs", .Mountpoint = "/run", .Fstype = "tmpfs", .Opts = "rw"},
      {.Device = "/dev/sdb1", .Mountpoint = "/data", .Fstype = "ext4", .Opts = "rw"}};
  m.Mounts = std::vector<UsageStat>{StoredUsage("/", 1000, 400, 42.1),
                                    StoredUsage("/data", 500, 50, 10.5)};
  m.IOCounters =
      std::vector<IOCounterStat>{{.Name = "sda", .ReadCount = 5}, {.Name = "sdb", .ReadCount = 7}};
  return m;
}

TEST(NewMountDetailTest, KeepsStorageMountsTheirPartitionsAndAStableFingerprint) {
  DiskMetric m = Sample();
  m.Mounts->push_back(StoredUsage("/run", 10, 1, 10));  // a tmpfs from another node: filtered
  (*m.Mounts)[0].Fstype = "ext4";
  (*m.Mounts)[2].Fstype = "tmpfs";
  MountDetail d = NewMountDetail(m);
  EXPECT_EQ(d.mounts.size(), 2u);
  ASSERT_EQ(d.partitions.size(), 2u);
  EXPECT_EQ(d.partitions[1].Mountpoint, "/data");
  EXPECT_EQ(d.io_counters.size(), 2u);
  // A mount adds its path, total and rounded percent (42.1 gives 42, 10.5 gives 11), and an I/O
  // device adds just its name.
  EXPECT_EQ(d.fingerprint, "/|1000|42;/data|500|11;io:sda;io:sdb;") << "halves round away";

  DiskMetric busier = m;
  (*busier.IOCounters)[0].ReadCount = 999;
  (*busier.Mounts)[0].Used = 401;
  EXPECT_EQ(NewMountDetail(busier).fingerprint, d.fingerprint)
      << "moving counters and bytes within the same percent are no change";
}

// repo_ is declared last, so it is destroyed before the clock and context it is used with.
class DiskRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be checked here
    // before the database is touched.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
    repo_ = NewRepository(Db(), clock_);
  }

  // A failed ASSERT returns from Save alone; the calling test carries on.
  void Save(const DiskMetric& m, std::uint64_t host, db::TimePoint at) {
    auto st = repo_->SaveCurrentMetricAt(ctx_, m, host, at);
    ASSERT_TRUE(st) << st.error().Message();
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Repository> repo_;
};

TEST_P(DiskRepositoryTest, LatestOfAHostCarriesTheStoredDetail) {
  const auto t0 = db::TruncateTime(clock_.Now());
  Save(Sample(), 1, t0 - 1min);
  DiskMetric newer = Sample();
  newer.Used = 450;
  newer.UsagePercent = 45;
  Save(newer, 1, t0);

  auto got = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(got) << got.error().Message();
  // Two layers: the result tells whether the query worked, the optional inside it whether the host
  // has a sample.
  ASSERT_TRUE(got->has_value());
  const DiskMetric& m = **got;
  EXPECT_EQ(m.Total, 1000u);
  EXPECT_EQ(m.Used, 450u);
  EXPECT_EQ(m.Free, 550u) << "total minus used, not the collected free";
  EXPECT_EQ(m.UsagePercent, 45);
  ASSERT_TRUE(m.Mounts && m.Partitions && m.IOCounters);
  EXPECT_EQ(*m.Mounts, *Sample().Mounts);
  EXPECT_EQ(m.Partitions->size(), 2u) << "only the partitions of stored mounts";
  EXPECT_EQ(m.IOCounters->size(), 2u);

  // An unknown host is a success with an empty optional, whereas GetLatestMetric reports an empty
  // table as an error.
  auto none = repo_->GetLatestMetricByHost(ctx_, 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto any = repo_->GetLatestMetric(ctx_);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Used, 450u);
  EXPECT_FALSE(any->Mounts) << "the newest of any host carries no lists";
}

TEST_P(DiskRepositoryTest, ASampleWithoutMountsStoresOnlyTheRow) {
  DiskMetric m = Sample();
  // Partitions and I/O counters stay in the sample, so their absence on reading shows that the
  // detail depends on the mount list.
  m.Mounts.reset();
  Save(m, 3, clock_.Now());
  auto got = repo_->GetLatestMetricByHost(ctx_, 3);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Total, 1000u);
  EXPECT_FALSE((*got)->Mounts);
  EXPECT_FALSE((*got)->Partitions);
  EXPECT_FALSE((*got)->IOCounters);
}

TEST_P(DiskRepositoryTest, EmptyTableAndDuplicateTimes) {
  auto empty = repo_->GetLatestMetric(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(db::kErrRecordNotFound));

  const auto t0 = clock_.Now();
  Save(Sample(), 1, t0);
  // Save asserts success, so a second sample for the same host and time must be dropped without an
  // error.
  DiskMetric other = Sample();
  other.Used = 999;
  Save(other, 1, t0);  // the first row at that time stays
  auto got = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Used, 400u);
}

TEST_P(DiskRepositoryTest, HistoryIsTheWindowOfOneHostOldestFirst) {
  // Truncated up front because a stored timestamp is compared for equality below.
  const auto now = db::TruncateTime(clock_.Now());
  for (auto [host, age] : std::vector<std::pair<std::uint64_t, std::chrono::minutes>>{
           {1, 90min}, {1, 10min}, {1, 50min}, {2, 5min}}) {
    DiskMetric m = Sample();
    // Used carries the age in minutes, which lets the expectations tell the rows apart.
    m.Used = static_cast<std::uint64_t>(age.count());
    Save(m, host, now - age);
  }
  // The window of 1.0 leaves out the 90-minute row and host 2, and returns 50 before 10 although
  // 10 was saved first.
  auto rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 1.0);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].UsedBytes, 50u);
  EXPECT_EQ((*rows)[0].Timestamp, now - 50min);
  EXPECT_EQ((*rows)[0].HostID, 1u);
  EXPECT_EQ((*rows)[1].UsedBytes, 10u);
  EXPECT_EQ((*rows)[1].TotalBytes, 1000u);

  // Without a host filter the wider window takes in all four rows, and host 2's, five minutes old,
  // comes last.
  auto all = repo_->GetHistoricalMetrics(ctx_, 2.0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back().HostID, 2u);
}

KELDRA_DB_TEST_SUITE(DiskRepositoryTest);

}  // namespace
}  // namespace keldra::metrics::disk
