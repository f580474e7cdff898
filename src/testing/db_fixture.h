#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/db/database.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// A fresh, empty database for one test: an SQLite file in a temporary directory, or a schema of
// its own on the PostgreSQL server named by KELDRA_TEST_PG_DSN (skipped when that is unset).
// Suites derive from it and are instantiated over both dialects with KELDRA_DB_TEST_SUITE.
class DatabaseTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override;
  void TearDown() override;

  db::Dialect GetDialect() const { return GetParam(); }
  bool IsPostgres() const { return GetParam() == db::Dialect::kPostgres; }
  db::Database& Db() { return *db_; }
  // Opens a second handle on the same database (another process's view, say).
  std::unique_ptr<db::Database> Reopen();
  // For SQLite: the file path. For PostgreSQL: the DSN with this test's schema selected.
  const std::string& Target() const { return target_; }

  TempDir dir_;
  std::unique_ptr<db::Database> db_;

 private:
  std::string target_;
  std::string schema_;
};

std::string DialectTestName(const ::testing::TestParamInfo<db::Dialect>& info);

// The PostgreSQL DSN of the test server, or "" when none is configured.
std::string TestPostgresDSN();

}  // namespace keldra::testing

#define KELDRA_DB_TEST_SUITE(Suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(                                                                \
      Dialects, Suite,                                                                     \
      ::testing::Values(::keldra::db::Dialect::kSQLite, ::keldra::db::Dialect::kPostgres), \
      ::keldra::testing::DialectTestName)
