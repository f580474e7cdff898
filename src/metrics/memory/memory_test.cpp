/*
 * Tests the memory kind from the meminfo text up to the stored rows and their JSON. The collector
 * tests read prepared host trees, so the expected figures are fixed numbers. The repository tests
 * run on a migrated database with a fake clock, from which they derive the times they store and
 * query. One test joins collector, repository and service to show which answers are live and which
 * come from the table.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "lib/db/schema.h"
#include "metrics/memory/collector.h"
#include "metrics/memory/repository.h"
#include "metrics/memory/service.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"

namespace keldra::metrics::memory {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kKiB = 1024;

using MemorySink = testing::LogLines;

log::Logger TestLogger(const std::shared_ptr<MemorySink>& sink) {
  return testing::LoggerInto(sink);
}

// Points the collector at a prepared tree in place of the real /proc and /sys. An unknown machine
// name simply gives paths that do not exist.
metrics::kind::Roots Tree(const std::string& machine) {
  return {.proc = std::string(KELDRA_HOSTTREE_DIR) + "/" + machine + "/proc",
          .sys = std::string(KELDRA_HOSTTREE_DIR) + "/" + machine + "/sys"};
}

TEST(MemoryCollectorTest, PageCacheIsNotCountedAsUsed) {
  auto sink = std::make_shared<MemorySink>();
  MemoryCollector collector(TestLogger(sink), Tree("workstation"));
  auto m = collector.Collect(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  // Used is 16213648 - 11534112 = 4679536 KiB, which is 28.86 % of the total. Subtracting only the
  // free 812340 KiB would give about 95 %.
  const std::uint64_t total = 16213648 * kKiB, available = 11534112 * kKiB;
  // Cached is expected to include the reclaimable slab, hence the sum 10214556 + 612345. Swap in
  // use is 2097148 - 1572860 = 524288 KiB.
  EXPECT_EQ(*m, (MemoryMetric{.Total = total,
                              .Available = available,
                              .Used = total - available,
                              .UsagePercent = 100.0 * static_cast<double>(total - available) /
                                              static_cast<double>(total),
                              .Free = 812340 * kKiB,
                              .Cached = (10214556 + 612345) * kKiB,
                              .Buffers = 402316 * kKiB,
                              .SwapTotal = 2097148 * kKiB,
                              .SwapUsed = (2097148 - 1572860) * kKiB,
                              .Active = 6123456 * kKiB,
                              .Inactive = 7234567 * kKiB,
                              .Shared = 345678 * kKiB,
                              .SwapFree = 1572860 * kKiB}));
  EXPECT_NEAR(m->UsagePercent, 28.86, 0.01) << "not the 95 % that counting the cache would give";
  EXPECT_TRUE(sink->Has("Memory metrics collected successfully total=" + std::to_string(total)));
}

// Without MemAvailable the figure is estimated, here as 11695879 KiB. Shared memory is subtracted
// because the kernel counts it as cached although it cannot simply be dropped.
TEST(MemoryCollectorTest, KernelWithoutMemAvailableOrSwap) {
  MemoryCollector collector(TestLogger(std::make_shared<MemorySink>()), Tree("legacy-kernel"));
  auto m = collector.Collect(Context::Background());
  ASSERT_TRUE(m) << m.error().Message();
  // free + buffers + cached + reclaimable slab - shmem
  EXPECT_EQ(m->Available, (812340 + 402316 + 10214556 + 612345 - 345678) * kKiB);
  // Used follows from the estimate in the same way as from a reported MemAvailable.
  EXPECT_EQ(m->Used, m->Total - m->Available);
  EXPECT_EQ(m->SwapTotal, 0u);
  EXPECT_EQ(m->SwapUsed, 0u);
  EXPECT_EQ(m->SwapFree, 0u);
}

// Constructing the collector on a missing path succeeds; the error appears only in Collect, which
// both logs and returns it.
TEST(MemoryCollectorTest, UnreadableMeminfoFailsTheCollection) {
  auto sink = std::make_shared<MemorySink>();
  MemoryCollector collector(TestLogger(sink), Tree("no-such-machine"));
  EXPECT_FALSE(collector.Collect(Context::Background()));
  EXPECT_TRUE(sink->Has("Failed to collect memory statistics error="));
}

class MemoryRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the
    // migration would go on without a usable database.
    if (IsSkipped()) return;
    // The table must exist before a test saves or reads through the repository.
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    repo_ = std::make_unique<MemoryRepository>(Db(), clock_);
  }

  // Declared before the repository that is given it, so it is destroyed after it.
  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<MemoryRepository> repo_;
};

// Percent is used / 10 because the total is 1000: 250 used gives 25. The members from Free on get
// distinct nonzero markers, not consistent figures, so that a value surviving storage by mistake
// would show up.
MemoryMetric Full(std::uint64_t used) {
  return MemoryMetric{.Total = 1000,
                      .Available = 1000 - used,
                      .Used = used,
                      .UsagePercent = static_cast<double>(used) / 10,
                      .Free = 5,
                      .Cached = 6,
                      .Buffers = 7,
                      .SwapTotal = 8,
                      .SwapUsed = 9,
                      .Active = 10,
                      .Inactive = 11,
                      .Shared = 12,
                      .SwapFree = 13};
}

TEST_P(MemoryRepositoryTest, ReadBackKeepsOnlyWhatARowHolds) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Full(250), 1));
  // A row holds only percent, used and total. Available and Free both come back as 1000 - 250 =
  // 750, not the saved Free of 5, and the other members come back as zero.
  const MemoryMetric want{
      .Total = 1000, .Available = 750, .Used = 250, .UsagePercent = 25, .Free = 750};
  auto by_host = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(by_host) << by_host.error().Message();
  EXPECT_EQ(by_host->value(), want);
  EXPECT_EQ(*repo_->GetLatestMetric(ctx_), want);

  // A host without rows is a success with an empty optional, whereas the latest over an empty
  // table is a record-not-found error.
  auto none = repo_->GetLatestMetricByHost(ctx_, 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(MemoryRepositoryTest, DuplicateHostAndTimeAndEmptyTable) {
  auto empty = repo_->GetLatestMetric(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(db::kErrRecordNotFound));

  auto at = clock_.Now();
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(100), 1, at));
  // Saving the same host and time again succeeds but changes nothing: the single row left still
  // holds the first sample's 100.
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(900), 1, at));
  auto rows = repo_->GetHistoricalMetrics(ctx_, 1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UsedBytes, 100u);
}

TEST_P(MemoryRepositoryTest, HistoryIsTheHostsWindowOldestFirst) {
  auto now = clock_.Now();
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(1), 1, now - 30min));
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(2), 1, now - 3min));
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(3), 1, now - 1min));
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Full(4), 2, now - 2min));
  // 0.0833 hours is just under five minutes, so the rows 3 and 1 minutes old are inside and the
  // one 30 minutes old is outside. The row 2 minutes old is left out for belonging to host 2.
  auto rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 0.0833);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].UsedBytes, 2u);
  EXPECT_EQ((*rows)[0].TotalBytes, 1000u);
  EXPECT_EQ((*rows)[0].HostID, 1u);
  // The expected time is truncated as well, since the stored time reads back in that form.
  EXPECT_EQ((*rows)[0].Timestamp, db::TruncateTime(now - 3min));
  EXPECT_EQ((*rows)[1].UsedBytes, 3u);
}

// The service answers this machine's memory live; the table may be empty.
TEST_P(MemoryRepositoryTest, ServiceLatestIsAFreshCollection) {
  MemoryCollector collector(TestLogger(std::make_shared<MemorySink>()), Tree("workstation"));
  auto service = NewService(TestLogger(std::make_shared<MemorySink>()), collector, *repo_);
  // Nothing has been saved yet, so a successful answer can only come from the collector. SwapFree
  // confirms it, as rows do not hold that figure.
  auto latest = service->GetLatest(ctx_);
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->Total, 16213648 * kKiB);
  EXPECT_EQ(latest->SwapFree, 1572860 * kKiB);

  // Must run before CollectAndSave, which gives host 1 its first row and so makes the same query
  // return a sample.
  auto stored = service->GetLatestByHost(ctx_, 1);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value()) << "by host still reads the table";
  ASSERT_TRUE(service->CollectAndSave(ctx_, 1));
  EXPECT_EQ((*service->GetLatestByHost(ctx_, 1))->Total, 16213648 * kKiB);
}

KELDRA_DB_TEST_SUITE(MemoryRepositoryTest);

TEST(MemoryMetricJsonTest, EveryMemberInOrder) {
  // Members left unset are still written, as zeros. Available stays 0 and is not worked out from
  // the total and used, and a whole-number percentage keeps its decimal as 25.0.
  EXPECT_EQ(ToJson(MemoryMetric{.Total = 4, .Used = 1, .UsagePercent = 25}).dump(),
            R"({"total":4,"available":0,"used":1,"usage_percent":25.0,"free":0,"cached":0,)"
            R"("buffers":0,"swap_total":0,"swap_used":0,"active":0,"inactive":0,"shared":0,)"
            R"("swap_free":0})");
  // A timestamp left at its default is the epoch, which prints as 1970 in UTC.
  EXPECT_EQ(ToJson(HistoricalMemoryMetric{.HostID = 2, .UsedBytes = 1, .TotalBytes = 4}).dump(),
            R"({"host_id":2,"timestamp":"1970-01-01T00:00:00Z","usage_percent":0.0,)"
            R"("used_bytes":1,"total_bytes":4})");
}

}  // namespace
}  // namespace keldra::metrics::memory
