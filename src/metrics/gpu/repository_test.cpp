/*
 * Tests GPU storage against a real database: the fingerprint's bands, the split between history
 * rows and the device list, and how the two are joined on reading. Each database test starts with
 * both tables migrated and a repository on a fake clock. Some tests then change the detail table
 * directly to reach states that saving does not produce.
 */
#include "metrics/gpu/repository.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "metrics/detail/entities.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::gpu {
namespace {

using namespace std::chrono_literals;

GPUDevice Card(std::optional<double> usage, std::uint64_t used = 3, std::uint64_t total = 8) {
  return GPUDevice{.Name = "AMD GPU 1002:73bf",
                   .Vendor = "amd",
                   .Kind = "discrete",
                   .UsagePercent = usage,
                   .MemoryUsed = used,
                   .MemoryTotal = total,
                   .Source = "drm"};
}

// 39.9 falls in band 3 and 3/8 of the memory is 7.5 twentieths, rounded to 8; the second card
// shows the markers for unknown usage (-1) and no memory total (0).
TEST(GPUFingerprintTest, BandsOfTenAndTwentieths) {
  EXPECT_EQ(fingerprint({Card(39.9, 3, 8), Card(std::nullopt, 0, 0)}),
            "AMD GPU 1002:73bf|discrete|3|8;AMD GPU 1002:73bf|discrete|-1|0;");
  EXPECT_EQ(fingerprint({Card(30, 1, 40)}), fingerprint({Card(39, 1, 40)}))
      << "one band; 0.5 twentieths rounds away from zero to 1";
}

class GPURepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the
    // migrations would run with no database ready.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), Table()));
    ASSERT_TRUE(db::AutoMigrate(Db(), metrics::detail::Table()));
    repo_ = NewRepository(Db(), clock_);
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Repository> repo_;
};

// The first sample has no overall usage, so its device list can be read back while the history
// stays empty.
TEST_P(GPURepositoryTest, UnknownUsageStoresOnlyTheDevicesAndRowsSumMemory) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, GPUMetric{.GPUs = {Card(std::nullopt)}}, 1));
  auto first = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->UsagePercent, std::nullopt);
  EXPECT_EQ((*first)->GPUs, std::vector<GPUDevice>{Card(std::nullopt)});
  auto rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 1);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  clock_.Advance(10s);
  // The new list has another fingerprint (usage band 7 instead of -1, and a second card), so it
  // replaces the stored one after just 10 seconds. The row adds up both cards: 3 + 1 used, 8 + 2
  // in total.
  ASSERT_TRUE(repo_->SaveCurrentMetric(
      ctx_, GPUMetric{.UsagePercent = 70, .GPUs = {Card(70, 3, 8), Card(10, 1, 2)}}, 1));
  rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UsagePercent, 70);
  EXPECT_EQ((*rows)[0].MemoryUsed, 4u);
  EXPECT_EQ((*rows)[0].MemoryTotal, 10u);
  auto latest = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->UsagePercent, 70);
  EXPECT_EQ((*latest)->GPUs.size(), 2u);
}

TEST_P(GPURepositoryTest, NothingStoredRowWithoutDetailAndNoDevices) {
  auto none = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(repo_->GetLatestMetric(ctx_).error().Is(db::kErrRecordNotFound));

  // The usage is known, but the empty device list alone stops the save.
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, GPUMetric{.UsagePercent = 5}, 1));
  EXPECT_FALSE(repo_->GetLatestMetricByHost(ctx_, 1)->has_value()) << "no devices: nothing";

  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, GPUMetric{.UsagePercent = 5, .GPUs = {Card(5)}}, 2));
  // Leaves host 2 with a history row and no list, so the join must return its usage with no
  // devices.
  ASSERT_TRUE(Db().Exec("DELETE FROM host_metric_details"));
  auto bare = repo_->GetLatestMetricByHost(ctx_, 2);
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ((*bare)->UsagePercent, 5);
  EXPECT_TRUE((*bare)->GPUs.empty());
  auto any = repo_->GetLatestMetric(ctx_);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->UsagePercent, 5);
}

// The replacement is valid JSON but an object where a list is expected, so the failure comes from
// decoding and must not pass for a host without data.
TEST_P(GPURepositoryTest, AnUndecodableDetailIsAnError) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, GPUMetric{.GPUs = {Card(1)}}, 1));
  ASSERT_TRUE(Db().Exec("UPDATE host_metric_details SET data = '{\"not\":\"a list\"}'"));
  EXPECT_FALSE(repo_->GetLatestMetricByHost(ctx_, 1));
}

KELDRA_DB_TEST_SUITE(GPURepositoryTest);

}  // namespace
}  // namespace keldra::metrics::gpu
