/*
 * Saves samples through the repository and reads them back, checking which members survive, which
 * row counts as newest and what absent or broken data gives. SetUp migrates the detail table as
 * well as cpu_metrics, because saving a sample with an identity writes to both. Row times derive
 * from the fake clock, so order and window edges do not depend on how fast a test runs.
 */
#include "metrics/cpu/repository.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::cpu {
namespace {

using namespace std::chrono_literals;

// Flags, User and Idle are filled although the repository does not store them, so that a read can
// show they are left out.
CPUMetric Sample(double usage) {
  return CPUMetric{.UsagePercent = usage,
                   .Cores = 8,
                   .LoadAvg1 = 1.5,
                   .LoadAvg5 = 1.25,
                   .LoadAvg15 = 1,
                   .Temperature = 47.5,
                   .VendorID = "GenuineIntel",
                   .Family = "6",
                   .Model = "140",
                   .ModelName = "i5-1135G7",
                   .Mhz = 2419.2,
                   .CacheSize = 8192,
                   .Flags = std::vector<std::string>{"fpu"},
                   .Microcode = "0xb4",
                   .User = 1000,
                   .Idle = 9000};
}

class CPURepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
    repo_ = std::make_unique<CPURepository>(Db(), clock_);
  }

  long long Rows() {
    auto n = Db().With([](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << "SELECT COUNT(*) FROM cpu_metrics", soci::into(count);
      return count;
    });
    // A failed count becomes -1, which no real row count equals, so the comparison fails instead
    // of passing by chance.
    return n ? *n : -1;
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<CPURepository> repo_;
};

TEST_P(CPURepositoryTest, LatestCarriesTheRowAndTheStoredIdentityOnly) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Sample(42), 1));
  auto latest = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_TRUE(latest->has_value());
  CPUMetric want = Sample(42);
  want.Flags.reset();  // never stored
  want.User = want.Idle = 0;
  EXPECT_EQ(**latest, want);

  // Only host 1 has rows, so the newest row over all hosts is the same one and must carry the same
  // identity.
  auto any = repo_->GetLatestMetric(ctx_);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, want);
}

TEST_P(CPURepositoryTest, NewestRowWinsAndHostsAreSeparate) {
  auto t0 = clock_.Now();
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Sample(10), 1, t0 - 2min));
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Sample(20), 1, t0 - 1min));
  // Host 2's row is saved last but is the oldest, at three minutes. The newest over all hosts must
  // therefore be 20, which shows that time decides and not the order of saving.
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Sample(30), 2, t0 - 3min));
  EXPECT_EQ((*repo_->GetLatestMetricByHost(ctx_, 1))->UsagePercent, 20);
  EXPECT_EQ((*repo_->GetLatestMetricByHost(ctx_, 2))->UsagePercent, 30);
  EXPECT_EQ(repo_->GetLatestMetric(ctx_)->UsagePercent, 20);

  auto none = repo_->GetLatestMetricByHost(ctx_, 3);
  ASSERT_TRUE(none) << "a host without rows is no error";
  EXPECT_FALSE(none->has_value());
}

TEST_P(CPURepositoryTest, EmptyTableLatestIsNotFound) {
  // Without a host the read promises a sample, so an empty table is an error here and not an empty
  // value.
  auto latest = repo_->GetLatestMetric(ctx_);
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().Is(db::kErrRecordNotFound));
}

TEST_P(CPURepositoryTest, SameHostAndTimeTwiceKeepsOneRowWithoutError) {
  auto at = clock_.Now();
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Sample(10), 1, at));
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, Sample(99), 1, at));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ((*repo_->GetLatestMetricByHost(ctx_, 1))->UsagePercent, 10) << "the first is kept";
}

TEST_P(CPURepositoryTest, SampleWithoutIdentityStoresOnlyItsRow) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, CPUMetric{.UsagePercent = 5}, 4));
  auto bare = repo_->GetLatestMetricByHost(ctx_, 4);
  EXPECT_EQ((*bare)->ModelName, "");
  EXPECT_EQ((*bare)->Cores, 0);

  // An identity stored earlier still comes back.
  clock_.Advance(1min);
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Sample(6), 5));
  // The second row needs a time of its own: at the same host and time it would count as a
  // duplicate, and usage 6 would stay the latest.
  clock_.Advance(1min);
  // This sample has neither cores nor a model name, so the save leaves the stored identity alone.
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, CPUMetric{.UsagePercent = 7}, 5));
  auto later = repo_->GetLatestMetricByHost(ctx_, 5);
  EXPECT_EQ((*later)->UsagePercent, 7);
  EXPECT_EQ((*later)->ModelName, "i5-1135G7");
}

TEST_P(CPURepositoryTest, HistoryIsTheWindowOldestFirst) {
  auto now = clock_.Now();
  for (auto [minutes, usage, host] :
       {std::tuple{90, 1.0, 1}, {50, 2.0, 1}, {10, 3.0, 1}, {20, 4.0, 2}}) {
    ASSERT_TRUE(
        repo_->SaveCurrentMetricAt(ctx_, Sample(usage), host, now - std::chrono::minutes(minutes)));
  }
  // One hour back from now keeps host 1's rows of 50 and 10 minutes ago and drops the one of 90
  // minutes.
  auto rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 1);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Usage, 2);
  EXPECT_EQ((*rows)[1].Usage, 3);
  EXPECT_EQ((*rows)[0].HostID, 1u);
  // The database keeps times as whole microseconds, so the expected time is cut the same way
  // before comparing.
  EXPECT_EQ((*rows)[0].Timestamp, db::TruncateTime(now - 50min));
  EXPECT_EQ((*rows)[0].LoadAvg5, 1.25);
  EXPECT_EQ((*rows)[0].Temperature, 47.5);

  // Half an hour over all hosts holds host 2's row of 20 minutes ago and host 1's of 10, so usage
  // 4 comes before 3.
  auto all = repo_->GetHistoricalMetrics(ctx_, 0.5);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Usage, 4);
  EXPECT_EQ((*all)[1].Usage, 3);
}

TEST_P(CPURepositoryTest, UnreadableIdentityLeavesTheMembersEmpty) {
  // Saved without an identity, so that no detail row for host 1 exists yet when the broken one is
  // inserted by hand.
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, CPUMetric{.UsagePercent = 5}, 1));
  // The text "eight" stands where a number is expected, so reading the identity fails while the
  // history row stays readable.
  ASSERT_TRUE(
      Db().Exec("INSERT INTO host_metric_details (host_id, kind, data, updated_at) "
                "VALUES (1, 'cpu', '{\"cores\":\"eight\"}', 0)"));
  auto latest = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(latest) << "a broken identity is never an error of a read";
  EXPECT_EQ((*latest)->Cores, 0);
  EXPECT_EQ((*latest)->UsagePercent, 5);
}

KELDRA_DB_TEST_SUITE(CPURepositoryTest);

}  // namespace
}  // namespace keldra::metrics::cpu
