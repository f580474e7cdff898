/*
 * Drives the retention service against a migrated test database and a fake clock, then checks
 * which rows are left. Tests place rows just before or after a cutoff, call one clean-up or
 * RunDue, and read the effect back through row counts and the captured log. The batch, the orphan
 * sweep and the token clean-up each hold to an interval, so a test must advance the clock before
 * the same service does more work. The limits are pinned from outside: 2000 old rows of a table
 * per run, 5000 orphan rows of a table per sweep, 300 seconds between sweeps and 600 between token
 * clean-ups.
 */
#include "app/retention/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/collectionloop/module.h"
#include "app/config/config.h"
#include "app/database/migrate.h"
#include "app/di/container.h"
#include "app/modules/modules.h"
#include "cluster/hosts/repository.h"
#include "lib/db/time.h"
#include "metrics/registry/registry.h"
#include "platform/appicons/appicons.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace keldra::app::retention {
namespace {

using namespace std::chrono_literals;

// Keeps every log line at warning level and above, and every line's message.
class CaptureSink : public log::Sink {
 public:
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (level >= log::Level::kWarn) problems_.emplace_back(line);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, because services may still be logging from other threads
  // while a test looks at the result.
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  bool Saw(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> problems_;
  std::vector<std::string> lines_;
};

class RetentionTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // again here before the database is touched.
    if (IsSkipped()) return;
    ASSERT_TRUE(app::database::Migrate(Db(), app::di::Schema()));
    sink_ = std::make_shared<CaptureSink>();
    // Debug level lets Saw find messages below warning, which Problems leaves out.
    logger_ = log::Logger({.level = log::Level::kDebug, .to_stderr = false});
    logger_.AddSink(sink_);
  }

  // Over the registry's tables and the owners' own reads, as the composition root builds it.
  std::unique_ptr<Service> New(int days, TokenCleanup tokens = {}) {
    // The callbacks capture the fixture and read its database when they are called, so a service
    // must not outlive the test that built it.
    return NewService(
        Db(), logger_, days,
        {.tokens = std::move(tokens),
         .expired_icons =
             [this](Clock::TimePoint now) {
               return platform::appicons::DeleteExpiredIcons(Db(), now);
             },
         .host_ids = [this] { return cluster::hosts::HostIDs(Db()); }},
        {.metric = MetricTables(), .host_owned = HostOwnedTables()}, clock_);
  }
  static std::vector<std::string> MetricTables() { return metrics::registry::RetainedTables(); }
  static std::vector<std::string> HostOwnedTables() {
    return modules::HostOwnedTables().Names();
  }

  // Adds count rows to a table for a host, the first at `first` and one microsecond apart.
  void Fill(const std::string& table, long long host_id, int count, db::TimePoint first) {
    auto st = Db().InTransaction([&](db::Session& s) -> Status {
      long long ts = 0;
      // Both values are bound by reference and the statement is prepared once, so each execute
      // sends what ts holds at that moment: a count of 3 writes first, first + 1 and first + 2.
      soci::statement ins =
          (s.Sql().prepare << "INSERT INTO " + table + " (host_id, timestamp) VALUES (:h, :t)",
           soci::use(host_id), soci::use(ts));
      for (int i = 0; i < count; ++i) {
        ts = db::StoredTime(first) + i;
        ins.execute(true);
      }
      return Ok();
    });
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(st) << st.error().Message();
  }

  void AddHost(long long id) {
    ASSERT_TRUE(Db().Exec(
        fmt::format("INSERT INTO hosts (id, name, mac_address) VALUES ({0}, 'h{0}', 'm{0}')", id)));
  }

  long long Count(const std::string& table, const std::string& where = "1=1") {
    auto n = Db().With([&](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << "SELECT COUNT(*) FROM " + table + " WHERE " + where, soci::into(count);
      return count;
    });
    EXPECT_TRUE(n);
    // ASSERT cannot be used in a function that returns a value, so a failed query yields -1, a
    // count that no test expects.
    return n ? *n : -1;
  }

  // The comparison is strict: a row stamped exactly t does not count as older.
  long long Older(const std::string& table, db::TimePoint t) {
    return Count(table, fmt::format("timestamp < {}", db::StoredTime(t)));
  }

  keldra::testing::FakeClock clock_;
  Context ctx_ = Context::Background();
  log::Logger logger_;
  std::shared_ptr<CaptureSink> sink_;
};

TEST_P(RetentionTest, RetentionDaysFromTheEnvironment) {
  struct Case {
    const char* value;
    int days;
  };
  const Case cases[] = {{nullptr, 30}, {"0", 30}, {"-4", 30}, {"soon", 30}, {"7", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    keldra::testing::ScopedEnv env;
    // Points the settings file at a path that does not exist, so that only the variable set below
    // can supply the number of days.
    env.Set("KELDRA_ENV_FILE", dir_.Join("absent.env"));
    if (c.value) {
      env.Set("METRICS_RETENTION_DAYS", c.value);
    } else {
      env.Unset("METRICS_RETENTION_DAYS");
    }
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    // Clears the two rows that the previous case left behind; they would spoil the counts of this
    // one.
    ASSERT_TRUE(Db().Exec("DELETE FROM memory_metrics"));
    const auto now = clock_.Now();
    // Three rows lie an hour beyond the limit and two an hour inside it. With 7 days, a service
    // that still used 30 would delete none, and one that cut off two hours too late would delete
    // all five.
    Fill("memory_metrics", 1, 3, now - std::chrono::days(c.days) - 1h);
    Fill("memory_metrics", 1, 2, now - std::chrono::days(c.days) + 1h);
    auto svc = New(platform::settings::Read<collectionloop::Settings>(collectionloop::SettingRows(),
                                                                      cfg->ModuleSettings)
                       .retention_days);
    EXPECT_EQ(svc->RetentionDays(), c.days);
    auto deleted = svc->CleanupBatch(ctx_, 0);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 3);
    EXPECT_EQ(Count("memory_metrics"), 2);
  }
  // The service itself holds to the default for values that never went through the settings.
  EXPECT_EQ(New(0)->RetentionDays(), 30);
  EXPECT_EQ(New(-1)->RetentionDays(), 30);
}

TEST_P(RetentionTest, OldRowsGoInBoundedBatchesAtMostOncePerInterval) {
  const auto cutoff = clock_.Now() - std::chrono::days(30);
  Fill("cpu_metrics", 1, 5000, cutoff - 48h);
  Fill("cpu_metrics", 1, 40, cutoff + 1h);
  for (const std::string& table : MetricTables()) {
    if (table == "cpu_metrics") continue;
    Fill(table, 1, 3, cutoff - 1h);
    Fill(table, 1, 2, cutoff + 1h);
  }
  // Host 1 owns every row filled above, so none of them is an orphan and a drop in the counts can
  // only come from their age.
  AddHost(1);
  auto svc = New(30);

  svc->RunDue(ctx_);
  // One run takes 2000 of the 5000 old rows. The run 60 seconds later takes nothing, and the one
  // at 120 seconds takes the next 2000, leaving 1000 old and 40 recent rows.
  EXPECT_EQ(Older("cpu_metrics", cutoff), 3000);
  for (const std::string& table : MetricTables()) {
    EXPECT_EQ(Older(table, cutoff), table == "cpu_metrics" ? 3000 : 0) << table;
    EXPECT_EQ(Count(table) - Older(table, cutoff), table == "cpu_metrics" ? 40 : 2) << table;
  }

  clock_.Advance(60s);
  svc->RunDue(ctx_);
  EXPECT_EQ(Older("cpu_metrics", cutoff), 3000);

  clock_.Advance(60s);
  svc->RunDue(ctx_);
  EXPECT_EQ(Older("cpu_metrics", cutoff), 1000);
  EXPECT_EQ(Count("cpu_metrics"), 1040);
  // The streamed part is evaluated only when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(sink_->Problems().empty()) << sink_->Problems().front();
}

TEST_P(RetentionTest, OverlappingRunsDeleteOneBatch) {
  const auto cutoff = clock_.Now() - std::chrono::days(30);
  Fill("disk_metrics", 1, 4500, cutoff - 1h);
  auto svc = New(30);
  std::atomic<int> ready{0};
  auto run = [&] {
    // Each thread waits until both have arrived, which makes the two RunDue calls as likely as
    // possible to overlap.
    ++ready;
    while (ready < 2) std::this_thread::yield();
    svc->RunDue(ctx_);
  };
  std::jthread a(run), b(run);
  a.join();
  b.join();
  // 4500 less one batch of 2000 leaves 2500; had both threads deleted a batch, 500 would be left.
  EXPECT_EQ(Count("disk_metrics"), 2500);
}

TEST_P(RetentionTest, EndedContextStopsTheBatchBeforeAnyTable) {
  // At 40 days these rows are past the limit, so they survive only because the context has already
  // ended.
  Fill("cpu_metrics", 1, 5, clock_.Now() - std::chrono::days(40));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto deleted = New(30)->CleanupBatch(ctx, 10);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().Is(kErrCanceled));
  EXPECT_EQ(Count("cpu_metrics"), 5);
}

TEST_P(RetentionTest, OrphanSweepDeletesOnlyRowsOfMissingHostsInSteps) {
  const auto recent = clock_.Now() - 1h;
  Fill("network_metrics", 1, 10, recent);
  Fill("network_metrics", 7, 6000, recent);
  Fill("gpu_metrics", 9, 4, recent);
  ASSERT_TRUE(Db().Exec("INSERT INTO netbird_agents (host_id, data) VALUES (1, 'a'), (7, 'b')"));

  // With no hosts at all nothing is an orphan yet.
  auto svc = New(30);
  svc->CleanupOrphanMetrics(ctx_);
  EXPECT_EQ(Count("network_metrics"), 6010);

  AddHost(1);
  // The clock has not moved since the sweep above, so a new service is built to keep that sweep's
  // interval from holding this one back.
  svc = New(30);
  svc->CleanupOrphanMetrics(ctx_);
  // One sweep removes at most 5000 of the 6000 orphans in this table; the last 1000 wait for the
  // sweep that falls due at 300 seconds.
  EXPECT_EQ(Count("network_metrics", "host_id = 7"), 1000);
  EXPECT_EQ(Count("network_metrics", "host_id = 1"), 10);
  EXPECT_EQ(Count("gpu_metrics"), 0);
  EXPECT_EQ(Count("netbird_agents"), 1);
  EXPECT_TRUE(sink_->Saw("orphan metric sweep"));

  clock_.Advance(299s);
  svc->CleanupOrphanMetrics(ctx_);
  EXPECT_EQ(Count("network_metrics", "host_id = 7"), 1000);
  clock_.Advance(1s);
  svc->CleanupOrphanMetrics(ctx_);
  EXPECT_EQ(Count("network_metrics", "host_id = 7"), 0);
  EXPECT_EQ(Count("network_metrics", "host_id = 1"), 10);
  EXPECT_TRUE(sink_->Problems().empty()) << sink_->Problems().front();
}

TEST_P(RetentionTest, IconCacheIsCleanedOnlyWhereItExists) {
  // Without the table (an older schema): no failure is logged.
  ASSERT_TRUE(Db().Exec("DROP TABLE IF EXISTS app_icon_cache"));
  New(30)->RunDue(ctx_);
  EXPECT_TRUE(sink_->Problems().empty()) << sink_->Problems().front();

  ASSERT_TRUE(Db().Exec("CREATE TABLE app_icon_cache (name TEXT, expires_at BIGINT)"));
  const long long now = db::StoredTime(clock_.Now());
  // Stored times count microseconds: 'old' expired one microsecond ago and 'fresh' has one second
  // left.
  ASSERT_TRUE(Db().Exec(fmt::format("INSERT INTO app_icon_cache VALUES ('old', {}), ('fresh', {})",
                                    now - 1, now + 1'000'000)));
  auto svc = New(30);
  svc->CleanupExpiredIcons(ctx_);
  EXPECT_EQ(Count("app_icon_cache"), 1);
  EXPECT_EQ(Count("app_icon_cache", "name = 'fresh'"), 1);
}

TEST_P(RetentionTest, RefreshTokensAreCleanedThroughTheInjectedStore) {
  // Without a store the clean-up never runs, and never claims its slot either.
  New(30)->CleanupExpiredTokens(ctx_);

  int calls = 0;
  auto svc = New(30, [&](const Context&) -> Status {
    ++calls;
    return Failf("store unavailable");
  });
  svc->RunDue(ctx_);
  EXPECT_EQ(calls, 1);
  // An ASSERT, since the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(sink_->Problems().size(), 1u);
  EXPECT_NE(sink_->Problems()[0].find("refresh-token retention cleanup failed"), std::string::npos);
  clock_.Advance(599s);
  svc->RunDue(ctx_);
  // The failed attempt still used up its slot: nothing is retried at 599 seconds, and the next
  // call comes at 600.
  EXPECT_EQ(calls, 1);
  clock_.Advance(1s);
  svc->RunDue(ctx_);
  EXPECT_EQ(calls, 2);
}

KELDRA_DB_TEST_SUITE(RetentionTest);

}  // namespace
}  // namespace keldra::app::retention
