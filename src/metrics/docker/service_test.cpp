/*
 * Tests the container inventory service on a database fixture and, without a database, the gate
 * that decides when an inventory is worth sending. The fixture wires one fake clock and one
 * counting collector into the service, so a test moves time with clock_.Advance and tells a reused
 * collection from a new one by the collector's count. The gate test uses no fake clock: it passes
 * the time of each call as an offset from t0.
 */
#include "metrics/docker/service.h"

#include <gtest/gtest.h>

#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::docker {
namespace {

using namespace std::chrono_literals;

// An empty project falls back to the name, so Running("web") is a project of its own, while the
// two shop containers share "shop".
DockerContainer Running(std::string name, std::string project = "") {
  DockerContainer c;
  c.ID = name;
  c.Name = name;
  c.Project = project.empty() ? name : project;
  c.State = "running";
  c.Status = "Up 1 minute";
  c.Ports = std::vector<DockerPort>{};
  return c;
}

DockerMetric Inventory(std::vector<DockerContainer> containers) {
  DockerMetric m{.DockerAvailable = true};
  // Counted before the next line moves the vector away; the other way round the total would come
  // from a moved-from vector.
  m.TotalContainers = static_cast<std::int64_t>(containers.size());
  m.Stacks = std::vector<DockerStack>{{.Name = "s", .Containers = std::move(containers)}};
  return m;
}

// Hands out the same two-container inventory on each call, so the results can't show whether the
// service collected again; the counter can.
class CountingCollector final : public DockerMetricsCollector {
 public:
  Status Close() override { return Ok(); }
  Result<DockerMetric> CollectDockerMetrics(const Context&) override {
    ++calls;
    return Inventory({Running("shop-web", "shop"), Running("shop-db", "shop")});
  }
  Status GetContainerLogs(const Context&, const ContainerLogRef&, int, std::string&) override {
    return Ok();
  }
  bool IsDockerAvailable(const Context&) override { return true; }
  int calls = 0;
};

class DockerServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip inside the base SetUp ends just that function, so it is checked here before the
    // database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), MetricsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), ContainersTable()));
    repo_ = std::make_unique<Repository>(Db(), clock_);
    service_ =
        NewService(log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}),
                   collector_, *repo_, clock_);
  }

  keldra::testing::FakeClock clock_;
  CountingCollector collector_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
  Context ctx_ = Context::Background();
};

// Time runs 0 s, 1 s, 2 s: the second call reuses the first collection, while at exactly two
// seconds the third collects again, so the limit itself no longer counts as fresh.
TEST_P(DockerServiceTest, CollectionsWithinTwoSecondsAreReused) {
  auto first = service_->Collect(ctx_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Applications.size(), 1u);
  EXPECT_EQ(first->Applications[0].Project, "shop");
  clock_.Advance(1s);
  ASSERT_TRUE(service_->Collect(ctx_));
  EXPECT_EQ(collector_.calls, 1);
  clock_.Advance(1s);
  auto third = service_->Collect(ctx_);
  EXPECT_EQ(collector_.calls, 2);
  EXPECT_EQ(third->Docker, first->Docker);
}

TEST_P(DockerServiceTest, ApplicationsComeFromTheStoredInventory) {
  auto none = service_->GetApplication(ctx_, 1, "shop");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no stored inventory: no application and no error";

  ASSERT_TRUE(service_->CollectAndSave(ctx_, 1));
  auto apps = service_->GetApplicationsByHost(ctx_, 1);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  // The list leaves HostID at 0, while the single lookup below carries the host that was asked
  // for.
  EXPECT_EQ(apps->front().HostID, 0u);
  auto shop = service_->GetApplication(ctx_, 1, "shop");
  ASSERT_TRUE(shop && *shop);
  EXPECT_EQ((*shop)->HostID, 1u);
  EXPECT_EQ((*shop)->TotalContainers, 2);
  auto missing = service_->GetApplication(ctx_, 1, "Shop");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing) << "projects compare exactly";

  auto history = service_->GetHistoricalByHost(ctx_, 1, 1);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
  auto latest = service_->GetLatestByHost(ctx_, 1);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->TotalContainers, 2);
}

KELDRA_DB_TEST_SUITE(DockerServiceTest);

// Sends happen at t0, at 11 s for the stopped container and at 41 s as a resync, 30 s after the
// send before it. The refusals at 40 s and 70 s each come 29 s after a send.
TEST(WireGateTest, SendsChangesAndResyncsButNotUsageNoise) {
  WireGate gate(30s);
  auto t0 = Clock::TimePoint{} + 1000h;
  auto inv = Inventory({Running("web"), Running("db")});
  EXPECT_FALSE(gate.ShouldSend(nullptr, t0)) << "nothing to send";
  EXPECT_TRUE(gate.ShouldSend(&inv, t0)) << "the first inventory always goes";
  EXPECT_FALSE(gate.ShouldSend(nullptr, t0 + 1s));

  auto busy = inv;
  (*busy.Stacks)[0].Containers[0].Stats.CPUPercent = 99;
  (*busy.Stacks)[0].Containers[0].Stats.MemoryUsage = 5;
  (*busy.Stacks)[0].Containers[1].Stats.BlockWrite = 7;
  (*busy.Stacks)[0].Containers[1].Status = "Up 2 minutes";
  EXPECT_FALSE(gate.ShouldSend(&busy, t0 + 10s)) << "usage and status alone are noise";

  auto stopped = inv;
  (*stopped.Stacks)[0].Containers[1].State = "exited";
  EXPECT_TRUE(gate.ShouldSend(&stopped, t0 + 11s)) << "a stop is a change";
  EXPECT_FALSE(gate.ShouldSend(&stopped, t0 + 40s));
  EXPECT_TRUE(gate.ShouldSend(&stopped, t0 + 41s)) << "resync after 30 s";
  EXPECT_FALSE(gate.ShouldSend(&stopped, t0 + 70s)) << "the resync restarted the interval";

  auto grown = stopped;
  (*grown.Stacks)[0].Containers.push_back(Running("cache"));
  // The 30 s since the resync at 41 s are over here as well, so the hash comparison below is what
  // shows that an added container counts as a change.
  EXPECT_TRUE(gate.ShouldSend(&grown, t0 + 71s));
  EXPECT_NE(InventoryHash(inv), InventoryHash(grown));
  EXPECT_EQ(InventoryHash(inv), InventoryHash(busy));
}

}  // namespace
}  // namespace keldra::metrics::docker
