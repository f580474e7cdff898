/*
 * Checks which connection errors are retried, how the retry loop spaces its attempts, and what
 * Initialize accepts. The loop tests replace policy.open, sleep and warn with lambdas that record
 * calls, so minutes of waiting pass instantly. The Initialize tests use the real open functions,
 * and the last one needs a PostgreSQL server named by the environment.
 */
#include "app/database/database.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"
#include "testing/temp_dir.h"

namespace keldra::app::database {
namespace {

using namespace std::chrono_literals;

// Some messages are false because a permanent phrase matches; others, such as the missing "=" and
// the refused SSL, match neither list and are false by default.
TEST(IsTransientTest, ClassifiesConnectionFailures) {
  struct Case {
    const char* message;
    bool transient;
  } cases[] = {
      {"", false},
      {"could not connect to server: Connection refused", true},
      {"FATAL:  the database system is starting up", true},
      {"server closed the connection unexpectedly", true},
      {"timeout expired", true},
      {"could not translate host name \"db\" to address: Name or service not known", true},
      {"FATAL:  password authentication failed for user \"keldra\"", false},
      {"FATAL:  role \"nobody\" does not exist", false},
      {"FATAL:  database \"nope\" does not exist", false},
      {"missing \"=\" after \"stats.db\" in connection info string", false},
      {"FATAL:  no pg_hba.conf entry for host \"10.0.0.1\"", false},
      {"server does not support SSL, but SSL was required", false},
      // A permanent phrase wins over a transient one in the same message.
      {"connection refused: password authentication failed", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTransient(Error(c.message)), c.transient) << c.message;
}

TEST(OpenPostgresTest, RetriesTransientFailuresWithGrowingWaits) {
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> warnings;
  int attempts = 0;
  RetryPolicy policy;
  policy.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
  policy.warn = [&](const std::string& line) { warnings.push_back(line); };
  policy.open = [&](const std::string&) -> Result<std::unique_ptr<db::Database>> {
    ++attempts;
    // Contains "connection refused", so each failure is transient and only the attempt limit stops
    // the loop.
    return Failf("failed to connect to PostgreSQL database: connection refused");
  };
  auto db = OpenPostgres("host=db", policy);
  ASSERT_FALSE(db);
  EXPECT_EQ(attempts, 24);
  // One fewer than the attempts, because no wait follows the last failure.
  ASSERT_EQ(waits.size(), 23u);
  EXPECT_EQ(waits[0], 1s);
  EXPECT_EQ(waits[1], 2s);
  EXPECT_EQ(waits[2], 4s);
  EXPECT_EQ(waits[3], 8s);
  EXPECT_EQ(waits[4], 10s);
  EXPECT_EQ(waits[22], 10s);
  std::chrono::nanoseconds total{};
  // 1 + 2 + 4 + 8 is 15 s, and the other 19 waits of 10 s add 190, which makes 205 s.
  for (auto w : waits) total += w;
  EXPECT_EQ(total, 205s);
  ASSERT_EQ(warnings.size(), 23u);
  EXPECT_EQ(warnings[0],
            "[WARN] database: connection attempt 1/24 failed (failed to connect to PostgreSQL "
            "database: connection refused); retrying in 1s");
  // The expected ending is 15 characters long. Index 4 is the fifth warning, the first with the
  // capped wait.
  EXPECT_EQ(warnings[4].substr(warnings[4].size() - 15), "retrying in 10s");
}

TEST(OpenPostgresTest, ReachesAServerThatComesUpLater) {
  int attempts = 0;
  std::chrono::nanoseconds elapsed{};
  RetryPolicy policy;
  policy.sleep = [&](std::chrono::nanoseconds d) { elapsed += d; };
  policy.warn = [](const std::string&) {};
  policy.open = [&](const std::string&) -> Result<std::unique_ptr<db::Database>> {
    ++attempts;
    // Time advances only through the recorded sleeps. The fifth attempt comes at 15 s and still
    // fails; the sixth, at 25 s, is the first past 20 s.
    if (elapsed < 20s) return Failf("connection refused");
    // A null handle inside a successful result is enough, since the loop looks only at success and
    // never uses the handle.
    return std::unique_ptr<db::Database>();
  };
  ASSERT_TRUE(OpenPostgres("host=db", policy));
  EXPECT_EQ(attempts, 6) << "attempts start at 0, 1, 3, 7, 15 and 25 s";
}

TEST(InitializeTest, RefusesUnknownTypes) {
  // The comparison is case-sensitive, and an empty type does not fall back to SQLite.
  for (const char* type : {"PostgreSQL", "Sqlite", "", "mysql"}) {
    auto db = Initialize(type, "x");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(),
              std::string("unsupported database type: ") + type + " (supported: sqlite, postgres)");
  }
}

TEST(InitializeTest, PostgresWithoutDSNOrWithAFileNameFailsAtOnce) {
  auto empty = Initialize("postgres", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("DB_DSN is required for postgres"));
  // The SQLite default left in place for PostgreSQL is no connection string: no retries.
  auto start = std::chrono::steady_clock::now();
  auto file = Initialize("postgres", "stats.db");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().Message().starts_with("failed to connect to PostgreSQL database: "))
      << file.error().Message();
  // A single retry would sleep for the default first wait of 1 s, so finishing sooner proves there
  // was only one attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "must not have waited to retry";
}

TEST(InitializeTest, SQLiteOpensTheNamedFile) {
  // Declared before the handles, so it is destroyed after them.
  testing::TempDir dir;
  auto db = Initialize("sqlite", dir.Join("stats.db"));
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->GetDialect(), db::Dialect::kSQLite);
  // SQLite creates a missing file but not missing directories, so this open fails.
  auto missing = Initialize("sqlite", dir.Join("missing/dir/stats.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to connect to SQLite database: "));
}

TEST(InitializeTest, RealPostgresWrongPasswordFailsOnFirstAttempt) {
  std::string dsn = testing::TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  auto good = Initialize("postgres", dsn);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ((*good)->GetDialect(), db::Dialect::kPostgres);

  std::string bad = dsn;
  auto pos = bad.find("password=");
  // Without this check npos + 9 would wrap around to 8 and put the text into some other setting.
  ASSERT_NE(pos, std::string::npos);
  // "password=" is 9 characters long, so "wrong" lands in front of the real password and makes it
  // differ.
  bad.insert(pos + 9, "wrong");
  int warnings = 0;
  RetryPolicy policy;
  // policy.open stays unset, so the real connection is tried. Each retry would warn first, so a
  // count of 0 means one attempt.
  policy.warn = [&](const std::string&) { ++warnings; };
  policy.sleep = [](std::chrono::nanoseconds) {};
  auto db = OpenPostgres(bad, policy);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Message().find("password authentication failed"), std::string::npos)
      << db.error().Message();
  EXPECT_EQ(warnings, 0);
}

}  // namespace
}  // namespace keldra::app::database
