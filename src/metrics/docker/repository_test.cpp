/*
 * Checks how the repository stores container inventories and reads them back, on a migrated
 * database and with a clock that the tests move by hand. A test builds an inventory, saves it for
 * a host, then looks at the tables through raw SQL or at what the repository returns. The clock
 * gives saved rows their stamps, so a test advances it where two snapshots must be told apart.
 * Each test starts with a new repository that remembers no earlier write.
 */
#include "metrics/docker/repository.h"

#include <gtest/gtest.h>

#include "lib/base/timefmt.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::docker {
namespace {

using namespace std::chrono_literals;

// Equal arguments give equal containers, so a test that saves the same one twice can count on
// nothing having changed but the time.
DockerContainer Container(std::string id, std::string name, std::string state = "running") {
  DockerContainer c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Image = "nginx:1.25";
  c.State = std::move(state);
  c.Status = "Up 1 minute";
  c.Ports = std::vector<DockerPort>{
      {.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp", .IP = "0.0.0.0"}};
  c.Created = "2026-12-01T10:00:00Z";
  c.Stats.CPUPercent = 1.5;
  // This is 1099511627776, too large for 32 bits, so a narrower column could not return it intact.
  c.Stats.MemoryUsage = 1ull << 40;
  return c;
}

// Puts the containers into a single stack named "all". That name is not expected back, because
// reading groups containers by their own names.
DockerMetric Metric(std::vector<DockerContainer> containers, bool available = true) {
  DockerMetric m;
  m.DockerAvailable = available;
  // The size has to be taken before the next statement moves the vector away.
  m.TotalContainers = static_cast<std::int64_t>(containers.size());
  m.Stacks = std::vector<DockerStack>{
      {.Name = "all", .Containers = std::move(containers), .TotalContainers = 0}};
  return m;
}

class DockerRepositoryTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the
    // migrations below would still run.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), MetricsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), ContainersTable()));
    repo_ = std::make_unique<Repository>(Db(), clock_);
  }

  long long Count(const std::string& sql) {
    auto n = Db().With([&](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << sql, soci::into(count);
      return count;
    });
    // A failed query becomes -1, which no expected count equals, so the comparison fails instead
    // of passing by chance.
    return n ? *n : -1;
  }

  // metric_timestamp of each stored container of host 1, by id.
  std::map<std::string, long long> Stamps() {
    // The query does not filter by host, so its caller must store containers of host 1 alone. A
    // failed read gives an empty map.
    auto got = Db().With([&](db::Session& s) -> Result<std::map<std::string, long long>> {
      std::map<std::string, long long> out;
      soci::rowset<soci::row> rs =
          (s.Sql().prepare << "SELECT id, metric_timestamp FROM docker_container_entities");
      for (const auto& r : rs) out[db::Text(r, "id")] = db::Int(r, "metric_timestamp");
      return out;
    });
    return got ? *got : std::map<std::string, long long>{};
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  // Declared after clock_, so it is destroyed before the clock it was given.
  std::unique_ptr<Repository> repo_;
};

TEST_P(DockerRepositoryTest, UnchangedContainersAreNotRewrittenAndVanishedOnesGo) {
  auto a = Container("aaaaaaaaaaaa", "shop-web-1");
  auto b = Container("bbbbbbbbbbbb", "shop-db-1", "exited");
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Metric({a, b}), 1));
  auto first = Stamps();
  ASSERT_EQ(first.size(), 2u);

  // Without this step a rewritten row would carry the same stamp as the first one, and the
  // comparison below could not notice the rewrite.
  clock_.Advance(10s);
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Metric({a, b}), 1));
  EXPECT_EQ(Stamps(), first) << "identical rows are not written again";
  // Skipping applies to container rows alone: two saves at different times still make two counts
  // rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM docker_metrics"), 2);

  clock_.Advance(10s);
  // This save tests two things at once: a's CPU figure goes from 1.5 to 7, and b is missing from
  // the list.
  a.Stats.CPUPercent = 7;
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Metric({a}), 1));
  auto third = Stamps();
  ASSERT_EQ(third.size(), 1u) << "the vanished container loses its row";
  EXPECT_GT(third["aaaaaaaaaaaa"], first["aaaaaaaaaaaa"]) << "a stats change rewrites the row";

  // A fresh repository (a restart) writes everything once again.
  Repository restarted(Db(), clock_);
  clock_.Advance(10s);
  ASSERT_TRUE(restarted.SaveCurrentMetric(ctx_, Metric({a}), 1));
  EXPECT_GT(Stamps()["aaaaaaaaaaaa"], third["aaaaaaaaaaaa"]);
}

TEST_P(DockerRepositoryTest, UnreachableDaemonKeepsContainersAndEmptyListingClearsThem) {
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Metric({Container("aaaaaaaaaaaa", "web")}), 1));
  // The second host is there to show that clearing host 1 further down leaves other hosts' rows
  // alone.
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, Metric({Container("cccccccccccc", "other")}), 2));
  // A second snapshot at the same host and time would keep the first counts row, and the
  // unreachable state would not be stored.
  clock_.Advance(1s);
  DockerMetric down{.DockerAvailable = false, .Error = "Cannot reach Docker daemon."};
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, down, 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM docker_container_entities WHERE host_id = 1"), 1);
  auto latest = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(latest && *latest);
  EXPECT_FALSE((*latest)->DockerAvailable);
  EXPECT_EQ((*latest)->TotalContainers, 0);
  EXPECT_EQ((*latest)->Error, "") << "stored snapshots never carry an error";
  ASSERT_EQ((*latest)->Stacks->size(), 1u) << "the kept container is still read back";

  clock_.Advance(1s);
  // A reachable daemon with no stacks means that nothing exists any more, unlike the failed
  // contact above, so host 1's row must go.
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, DockerMetric{.DockerAvailable = true}, 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM docker_container_entities WHERE host_id = 1"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM docker_container_entities WHERE host_id = 2"), 1);
}

TEST_P(DockerRepositoryTest, SameHostAndTimeKeepsTheFirstCounts) {
  auto at = clock_.Now();
  auto m = Metric({Container("aaaaaaaaaaaa", "web")});
  m.RunningContainers = 1;
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, m, 1, at));
  m.RunningContainers = 0;
  // The repeated save reports success although its count of 0 is dropped in favour of the stored
  // 1.
  ASSERT_TRUE(repo_->SaveCurrentMetricAt(ctx_, m, 1, at));
  // The window is one hour and the clock has not moved, so this also shows that a row stamped
  // exactly at the window's end is included.
  auto rows = repo_->GetHistoricalMetricsByHost(ctx_, 1, 1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().RunningContainers, 1);
  // The ordered JSON type keeps insertion order, so the text comparison fixes the order of the
  // fields as well as their values.
  nlohmann::ordered_json j = rows->front();
  EXPECT_EQ(
      j.dump(),
      R"({"host_id":1,"timestamp":")" + FormatRFC3339(at) +
          R"(","total_containers":1,"running_containers":1,"docker_available":true,"Containers":null})");
}

TEST_P(DockerRepositoryTest, ReadsBackGroupedByNameWithEveryFieldIntact) {
  auto web = Container("aaaaaaaaaaaa", "shop-web-1");
  web.Labels = {{"com.docker.compose.project", "shop"}};
  web.Mounts = {{.Type = "volume",
                 .Name = "data",
                 .Source = "/v",
                 .Destination = "/d",
                 .RW = true,
                 .Size = 42}};
  // The largest unsigned 64-bit value does not fit a signed 64-bit integer, so it must survive the
  // trip through the database's integer type.
  web.Stats.MemoryLimit = ~0ull;
  web.UpdateAvailable = true;
  web.NewerMajorVersion = "2.0";
  auto db = Container("bbbbbbbbbbbb", "shop-db-1");
  // Absent ports here and an empty list for nginx below must stay distinct after reading back.
  db.Ports.reset();
  auto nginx = Container("cccccccccccc", "nginx");
  nginx.Ports = std::vector<DockerPort>{};
  auto m = Metric({web, db, nginx});
  // Deliberately not 3, the number of containers, to show which source the total is read from.
  m.TotalContainers = 5;
  ASSERT_TRUE(repo_->SaveCurrentMetric(ctx_, m, 1));

  auto latest = repo_->GetLatestMetricByHost(ctx_, 1);
  ASSERT_TRUE(latest) << latest.error().Message();
  ASSERT_TRUE(*latest);
  const auto& stacks = *(*latest)->Stacks;
  ASSERT_EQ(stacks.size(), 2u);
  EXPECT_EQ(stacks[0].Name, "nginx");
  // Only web has the compose label, yet db lands in "shop" too, so the group comes from the name's
  // prefix.
  EXPECT_EQ(stacks[1].Name, "shop");
  ASSERT_EQ(stacks[1].Containers.size(), 2u);
  // The containers were saved as web, db, but come back in name order.
  EXPECT_EQ(stacks[1].Containers[0], db);
  EXPECT_EQ(stacks[1].Containers[1], web);
  EXPECT_EQ(stacks[0].Containers[0], nginx);
  EXPECT_EQ(stacks[1].RunningContainers, 2);
  EXPECT_EQ((*latest)->TotalContainers, 5) << "totals come from the counts row";

  auto none = repo_->GetLatestMetricByHost(ctx_, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto any = repo_->GetLatestMetric(ctx_);
  ASSERT_TRUE(any);
}

TEST_P(DockerRepositoryTest, LatestOfAnEmptyTableIsNotFound) {
  // With no rows this is an error, whereas the lookup by host returns an empty optional.
  auto any = repo_->GetLatestMetric(ctx_);
  ASSERT_FALSE(any);
  EXPECT_TRUE(any.error().Is(db::kErrRecordNotFound));
}

KELDRA_DB_TEST_SUITE(DockerRepositoryTest);

}  // namespace
}  // namespace keldra::metrics::docker
