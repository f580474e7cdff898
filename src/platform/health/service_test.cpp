#include "platform/health/service.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/db/database.h"
#include "testing/fake_clock.h"

namespace keldra::platform::health {
namespace {

using namespace std::chrono_literals;

TEST(FormatSessionUptimeTest, ShortForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {59400ms, "59s"}, {59500ms, "1m"},           {90s, "1m30s"}, {1h, "1h"}, {61min, "1h1m"},
      {24h, "1d0h"},    {25h + 1min + 1s, "1d1h"}, {-5s, "0s"},    {0s, "0s"}, {125min, "2h5m"},
      {77h, "3d5h"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSessionUptime(c.d), c.want) << c.d.count();
}

// The service over a registry of its own: host liveness as the host registry reports it, with a
// lookup of an unknown id failing as the registry's does.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Options quiet;
    quiet.to_stderr = false;
    auto lookup = [this](const Context&, std::uint32_t id) -> Result<HostLiveness> {
      auto it = hosts_.find(id);
      if (it == hosts_.end()) return Fail(db::kErrRecordNotFound);
      return it->second;
    };
    service_ = std::make_unique<HealthService>(
        log::Logger(quiet), lookup, std::chrono::steady_clock::now() - 312s, &clock_,
        [this]() -> const Problems* { return reporter_ ? &problems_ : nullptr; });
  }

  // What a subsystem reports as wrong, once it exists.
  struct Listed : Problems {
    std::vector<Problem> now;
    std::vector<Problem> HealthProblems() const override { return now; }
  };
  bool reporter_ = false;
  Listed problems_;
  keldra::testing::FakeClock clock_;
  std::map<std::uint32_t, HostLiveness> hosts_;
  std::unique_ptr<HealthService> service_;
};

TEST_F(HealthTest, ThisServerIsOkWithItsUptime) {
  auto r = service_->GetHealth(Context::Background(), std::nullopt);
  ASSERT_TRUE(r);
  auto j = ToJson(*r);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["uptime"], "5m12s");
  for (const char* absent : {"host_id", "latency_ms", "host_uptime_seconds", "last_seen"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
}

// The server answers either way; while a subsystem reports something failing, it is degraded
// and says what fails; a reporter not built yet, or one with nothing to report, leaves it ok.
// The detail, which names the directory, is shown only where details are asked for.
TEST_F(HealthTest, ThisServerIsDegradedWhileASubsystemReportsAProblem) {
  const Problem full{.Summary = "this node's cluster layer cannot write its files",
                     .Detail = "cannot write /data/raft/raft-log-wal: No space left on device"};
  struct Case {
    bool reporter;
    std::vector<Problem> problems;
    const char* status;
  };
  for (const Case& c :
       {Case{false, {}, "ok"}, Case{true, {}, "ok"}, Case{true, {full}, "degraded"}}) {
    reporter_ = c.reporter;
    problems_.now = c.problems;
    auto r = service_->GetHealth(Context::Background(), std::nullopt);
    ASSERT_TRUE(r);
    auto j = ToJson(*r);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["uptime"], "5m12s");
    if (c.problems.empty()) {
      EXPECT_FALSE(j.contains("problems"));
    } else {
      EXPECT_EQ(j["problems"], nlohmann::ordered_json::array({full.Summary}));
      EXPECT_EQ(ToJson(*r, true)["problems"],
                nlohmann::ordered_json::array({full.Summary + ": " + full.Detail}));
    }
  }
  // A host's health is the host's, whatever this server reports.
  reporter_ = true;
  problems_.now = {full};
  hosts_[1] = HostLiveness{.ID = 1, .LastSeen = clock_.Now()};
  auto host = service_->GetHealth(Context::Background(), 1);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Status, "online");
  EXPECT_TRUE(host->Problems.empty());
}

TEST_F(HealthTest, HostsAreOnlineUntil45SecondsOfSilence) {
  hosts_[1] = HostLiveness{.ID = 1,
                           .LastSeen = clock_.Now(),
                           .BootTime = std::chrono::duration_cast<std::chrono::seconds>(
                                           (clock_.Now() - 2h).time_since_epoch())
                                           .count()};
  struct Case {
    std::chrono::nanoseconds since_seen;
    const char* status;
    bool latency;
  } cases[] = {{44s, "online", false}, {44999999999ns, "online", false}, {45s, "offline", true}};
  auto seen = clock_.Now();
  for (const Case& c : cases) {
    clock_.Set(seen +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since_seen));
    auto r = service_->GetHealth(Context::Background(), 1);
    ASSERT_TRUE(r) << r.error().Message();
    auto j = ToJson(*r);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j.contains("latency_ms"), c.latency);
    if (c.latency) {
      EXPECT_EQ(j["latency_ms"], -1);
    }
    EXPECT_EQ(j["host_id"], 1);
    EXPECT_EQ(j["host_uptime_seconds"].get<long long>(),
              7200 + std::chrono::duration_cast<std::chrono::seconds>(c.since_seen).count());
  }
  auto missing = service_->GetHealth(Context::Background(), 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "record not found");
}

}  // namespace
}  // namespace keldra::platform::health
