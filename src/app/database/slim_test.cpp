/*
 * Checks Slim and its command line against a real, freshly migrated database, on SQLite or
 * PostgreSQL as the fixture's parameter says. The tests seed rows and columns through the
 * fixture's own handle, then run either Slim directly, to see the result struct and progress
 * messages, or RunSlimCLI, which finds the same database through environment variables. Afterwards
 * they read the tables again through the fixture's handle, so what was deleted or kept is checked
 * in the database and not taken from the report alone.
 */
#include "app/database/slim.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/database/migrate.h"
#include "app/di/container.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/scoped_env.h"

namespace keldra::app::database {
namespace {

// The lower-case "mac" member is what sets this apart from kNewFormat; rows holding this text must
// go, rows holding the other two must stay.
constexpr const char* kOldFormat = R"([{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","bytes_sent":1}])";
constexpr const char* kNewFormat = R"([{"name":"eth0","speed_kbps_sent":1,"speed_kbps_recv":2}])";
// Upper case is not the old member: the match is exact in both engines.
constexpr const char* kLookalike = R"([{"name":"MAC","note":"\"MAC\":"}])";

class SlimTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check
    // Migrate would run with no database behind it.
    if (IsSkipped()) return;
    ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  }

  // Inserts `count` rows for host 1 in one transaction. The ASSERT at the end leaves only this
  // helper, so a failed insert is reported but the calling test goes on.
  void AddNetworkRows(int count, const std::string& interfaces) {
    auto st = Db().InTransaction([&](db::Session& s) -> Status {
      long long ts = 0;
      std::string text = interfaces;
      // soci binds `ts` and `text` by reference, so both must outlive the statement, and assigning
      // `ts` in the loop is enough to change the value the next execute sends.
      soci::statement ins = (s.Sql().prepare << "INSERT INTO network_metrics (host_id, "
                                                "timestamp, interfaces) VALUES (1, :t, :i)",
                             soci::use(ts), soci::use(text));
      for (int i = 0; i < count; ++i) {
        ts = ++next_ts_;
        ins.execute(true);
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Gives -1 when the query fails, a count no expectation here can match.
  long long NetworkRows() {
    auto n = Db().With([](db::Session& s) -> Result<long long> {
      long long count = 0;
      s.Sql() << "SELECT COUNT(*) FROM network_metrics", soci::into(count);
      return count;
    });
    return n ? *n : -1;
  }

  // A failed lookup reads as false, just like an absent column.
  bool HasCPUColumn(const char* column) {
    auto has = Db().With([&](db::Session& s) { return db::HasColumn(s, "cpu_metrics", column); });
    return has && *has;
  }

  // Runs the command against this test's database and returns its exit status.
  int RunCLI(const std::vector<std::string>& args, std::string type = "") {
    keldra::testing::ScopedEnv env;
    env.Set("KELDRA_ENV_FILE", dir_.Join("absent.env"));
    // An empty `type` means the engine under test; a caller passes another name to provoke a
    // configuration error.
    env.Set("DB_TYPE", type.empty() ? (IsPostgres() ? "postgres" : "sqlite") : type);
    env.Set("DB_DSN", Target());
    // Emptied before each run, so the streams hold the output of the latest command alone.
    out_.str("");
    err_.str("");
    return RunSlimCLI(args, out_, err_);
  }

  // A final newline yields no empty last line, so back() is the command's closing message.
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Carried across AddNetworkRows calls, so each row of a test gets a timestamp of its own.
  long long next_ts_ = 1'765'000'000'000'000;
  std::ostringstream out_, err_;
};

TEST_P(SlimTest, DeletesOnlyOldFormatNetworkRowsInBatches) {
  // With kSlimBatch at 5000 this takes two full batches and a remainder of 2345, so a run that
  // stopped after the first batch, or reported only its last one, would fail the counts below.
  AddNetworkRows(12345, kOldFormat);
  AddNetworkRows(7, kNewFormat);
  AddNetworkRows(2, kLookalike);
  std::vector<std::string> messages;
  auto res = Slim(Context::Background(), Db(), false,
                  [&](const std::string& m) { messages.push_back(m); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->network_rows_deleted, 12345);
  EXPECT_TRUE(res->dropped_columns.empty());
  EXPECT_FALSE(res->compacted);
  // The 7 new-format rows and the 2 lookalikes are left.
  EXPECT_EQ(NetworkRows(), 9);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "network_metrics: 12345 old-format rows deleted");
}

// A missing table is no error: the run succeeds with a count of zero and stays silent instead of
// reporting 0 rows.
TEST_P(SlimTest, WithoutNetworkTableNothingIsReported) {
  ASSERT_TRUE(Db().Exec("DROP TABLE network_metrics"));
  std::vector<std::string> messages;
  auto res = Slim(Context::Background(), Db(), false,
                  [&](const std::string& m) { messages.push_back(m); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->network_rows_deleted, 0);
  EXPECT_TRUE(messages.empty());
}

TEST_P(SlimTest, OfflineDropsTheUnusedColumnsThatExistAndCompacts) {
  // Without the old columns: nothing dropped, still compacted.
  auto res = Slim(Context::Background(), Db(), true, nullptr);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->dropped_columns.empty());
  EXPECT_TRUE(res->compacted);

  ASSERT_TRUE(Db().Exec("ALTER TABLE cpu_metrics ADD COLUMN model_name TEXT"));
  ASSERT_TRUE(Db().Exec("ALTER TABLE cpu_metrics ADD COLUMN cores BIGINT"));
  AddNetworkRows(3, kOldFormat);
  EXPECT_EQ(RunCLI({"-offline"}), 0) << err_.str();
  // Compared as a whole, so an added, missing or reordered line fails. Rows go first, then the
  // columns in the order model_name, cores, then compaction, and the closing line names the
  // columns with their table.
  const std::vector<std::string> want = {
      std::string("db-slim: ") + (IsPostgres() ? "postgres" : "sqlite") + " database, offline=true",
      "network_metrics: 3 old-format rows deleted",
      "cpu_metrics: dropping unused column model_name",
      "cpu_metrics: dropping unused column cores",
      "compacting the database (this can take minutes on a large one)",
      "db-slim: done \u2014 3 network rows removed, columns dropped: [cpu_metrics.model_name "
      "cpu_metrics.cores], compacted: true",
  };
  EXPECT_EQ(OutLines(), want);
  EXPECT_FALSE(HasCPUColumn("model_name"));
  EXPECT_FALSE(HasCPUColumn("cores"));
  // A column of the current schema survives. Since a failed lookup reads as false, this also shows
  // that the two checks above had a working lookup.
  EXPECT_TRUE(HasCPUColumn("load_avg_1"));
}

// The unused column is present, yet without -offline it must stay, and the summary prints an empty
// list as [].
TEST_P(SlimTest, OnlineRunReportsNoColumnsAndNoCompaction) {
  ASSERT_TRUE(Db().Exec("ALTER TABLE cpu_metrics ADD COLUMN model_name TEXT"));
  EXPECT_EQ(RunCLI({}), 0) << err_.str();
  ASSERT_FALSE(OutLines().empty());
  EXPECT_EQ(OutLines().back(),
            "db-slim: done \u2014 0 network rows removed, columns dropped: [], compacted: false");
  EXPECT_TRUE(HasCPUColumn("model_name"));
}

TEST_P(SlimTest, CommandLineFailures) {
  // An unsupported engine is refused while the configuration is read, before the line naming
  // database and mode is printed, hence the empty output.
  EXPECT_EQ(RunCLI({}, "mysql"), 1);
  EXPECT_TRUE(err_.str().starts_with("db-slim: config: ")) << err_.str();
  EXPECT_TRUE(out_.str().empty());

  // An unknown flag exits with 2 and prints the usage, which lists -offline, to the error stream.
  // -help prints there too but exits with 0.
  EXPECT_EQ(RunCLI({"-fast"}), 2);
  EXPECT_NE(err_.str().find("flag provided but not defined: -fast"), std::string::npos);
  EXPECT_NE(err_.str().find("-offline"), std::string::npos);
  EXPECT_TRUE(out_.str().empty());

  EXPECT_EQ(RunCLI({"-help"}), 0);
  EXPECT_NE(err_.str().find("also drop unused columns and compact the database (stop keldra "
                            "first)"),
            std::string::npos);
}

KELDRA_DB_TEST_SUITE(SlimTest);

}  // namespace
}  // namespace keldra::app::database
