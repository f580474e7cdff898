/*
 * Checks how a window given in hours becomes a lower time bound, and which rows that bound lets
 * through. The database tests fill a migrated samples table through Insert, then compare the tags
 * that Tags returns, in result order. Times hang on a fake clock, so a row can sit exactly on the
 * edge. The bounds test needs no database and looks at the computed start directly.
 */
#include "metrics/dbutil/timewindow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"

namespace keldra::metrics::dbutil {
namespace {

using namespace std::chrono_literals;

class TimeWindowTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp does not end this function, so it must return before touching the
    // database.
    if (IsSkipped()) return;
    ASSERT_TRUE(
        db::AutoMigrate(Db(), db::Table{
                                  .name = "samples",
                                  .columns = {{.name = "host_id", .type = db::ColumnType::kInteger},
                                              {.name = "timestamp", .type = db::ColumnType::kTime},
                                              {.name = "tag", .type = db::ColumnType::kText}},
                              }));
  }

  void Insert(long long host, Clock::TimePoint at, std::string tag) {
    auto st = Db().With([&](db::Session& s) -> Status {
      // soci::use binds by reference, so the converted time needs a local that lives until the
      // statement runs.
      long long ts = db::StoredTime(at);
      s.Sql() << "INSERT INTO samples (host_id, timestamp, tag) VALUES (:h, :t, :g)",
          soci::use(host), soci::use(ts), soci::use(tag);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::vector<std::string> Tags(const TimeWindow& w) {
    auto rows = SelectWindow<std::string>(
        Db(), "SELECT tag, timestamp FROM samples", w,
        [](const auto& r) { return db::OptText(r, 0, "tag").value_or(""); });
    EXPECT_TRUE(rows) << rows.error().Message();
    // The failure is already recorded above; an empty list lets the caller finish its comparison.
    return rows ? *rows : std::vector<std::string>{};
  }

  keldra::testing::FakeClock clock_;
};

TEST_P(TimeWindowTest, FractionOfAnHourKeepsOnlyRowsInsideTheWindowOldestFirst) {
  auto now = clock_.Now();
  // The window reaches back 0.0833 * 3600 = 299.88 s, so 240 s is inside and 360 s outside. Rows
  // go in out of age order, so insertion order cannot produce the expected result.
  Insert(1, now - 6min, "six minutes ago");
  Insert(1, now - 1min, "one minute ago");
  Insert(1, now - 4min, "four minutes ago");
  Insert(2, now - 2min, "other host");
  // 0.0833 h is just under five minutes.
  EXPECT_EQ(Tags(TimeOffsetQuery(clock_, 0.0833)),
            (std::vector<std::string>{"four minutes ago", "other host", "one minute ago"}));
  EXPECT_EQ(Tags(TimeOffsetQueryWithHost(clock_, 1, 0.0833)),
            (std::vector<std::string>{"four minutes ago", "one minute ago"}));
  // 24 hours cover every row inserted here, so only the host filter can empty this result.
  EXPECT_EQ(Tags(TimeOffsetQueryWithHost(clock_, 3, 24)), std::vector<std::string>{});
}

TEST_P(TimeWindowTest, WindowStartIsInclusiveAndFollowsTheClock) {
  auto now = clock_.Now();
  Insert(1, now - 1h, "exactly one hour ago");
  EXPECT_EQ(Tags(TimeOffsetQuery(clock_, 1)).size(), 1u);
  // The start moves one microsecond past the row, the smallest step that stored times can show.
  clock_.Advance(1us);
  EXPECT_EQ(Tags(TimeOffsetQuery(clock_, 1)).size(), 0u);
}

KELDRA_DB_TEST_SUITE(TimeWindowTest);

TEST(TimeWindowBoundsTest, HoursOutsideAnyUsefulRangeNeverOverflow) {
  keldra::testing::FakeClock clock;
  const long long now = db::StoredTime(clock.Now());
  struct Case {
    double hours;
    long long want;
  };
  // The start is now minus the hours, in microseconds: -1 hour lies 3,600,000,000 ahead. NaN
  // counts as zero, and what does not fit a long long is clamped to the end it runs towards.
  const Case cases[] = {
      {0, now},
      {-1, now + 3'600'000'000LL},
      {std::numeric_limits<double>::quiet_NaN(), now},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<long long>::min()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<long long>::max()},
      {1e300, std::numeric_limits<long long>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(TimeOffsetQuery(clock, c.hours).since, c.want);
    EXPECT_EQ(TimeOffsetQueryWithHost(clock, 7, c.hours).since, c.want);
  }
  EXPECT_EQ(TimeOffsetQueryWithHost(clock, 7, 1).host_id, 7);
  EXPECT_FALSE(TimeOffsetQuery(clock, 1).host_id.has_value());
}

}  // namespace
}  // namespace keldra::metrics::dbutil
