#include "testing/db_fixture.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include <unistd.h>

namespace keldra::testing {

std::string TestPostgresDSN() {
  const char* v = std::getenv("KELDRA_TEST_PG_DSN");
  return v ? v : "";
}

std::string DialectTestName(const ::testing::TestParamInfo<db::Dialect>& info) {
  return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite";
}

namespace {
db::PoolLimits TestLimits() { return db::PoolLimits{.max_open = 4, .max_idle = 2}; }
}  // namespace

void DatabaseTest::SetUp() {
  if (!IsPostgres()) {
    target_ = dir_.Join("stats.db");
    auto db = db::Database::OpenSQLite(target_);
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    return;
  }
  std::string dsn = TestPostgresDSN();
  if (dsn.empty()) GTEST_SKIP() << "KELDRA_TEST_PG_DSN is not set";
  static std::atomic<int> counter{0};
  std::random_device rd;
  schema_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(rd() % 100000);
  {
    auto admin = db::Database::OpenPostgres(dsn, TestLimits());
    ASSERT_TRUE(admin) << admin.error().Message();
    ASSERT_TRUE((*admin)->Exec("CREATE SCHEMA " + schema_));
  }
  target_ = dsn + " options='-csearch_path=" + schema_ + "'";
  auto db = db::Database::OpenPostgres(target_, TestLimits());
  ASSERT_TRUE(db) << db.error().Message();
  db_ = std::move(*db);
}

void DatabaseTest::TearDown() {
  db_.reset();
  if (IsPostgres() && !schema_.empty()) {
    auto admin = db::Database::OpenPostgres(TestPostgresDSN(), TestLimits());
    if (admin) {
      (void)(*admin)->With([&](db::Session& s) -> Status {
        (void)s.Exec("SET client_min_messages TO warning");
        return s.Exec("DROP SCHEMA " + schema_ + " CASCADE");
      });
    }
  }
}

std::unique_ptr<db::Database> DatabaseTest::Reopen() {
  auto db = IsPostgres() ? db::Database::OpenPostgres(target_, TestLimits())
                         : db::Database::OpenSQLite(target_);
  EXPECT_TRUE(db) << db.error().Message();
  return db ? std::move(*db) : nullptr;
}

}  // namespace keldra::testing
