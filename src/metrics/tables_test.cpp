/*
 * Checks the metric tables against a list of columns and indexes written out by hand, and the
 * stored record types against their tables. The main test migrates every listed table into one
 * database, compares what the database itself reports with the list, tries the primary key with
 * real inserts, then migrates again and expects the same columns, indexes and rows. The fixture's
 * helpers read the catalog in the way of SQLite or PostgreSQL, so one list serves both.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strings.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "metrics/cpu/entities.h"
#include "metrics/detail/entities.h"
#include "metrics/disk/entities.h"
#include "metrics/docker/entities.h"
#include "metrics/gpu/entities.h"
#include "metrics/memory/entities.h"
#include "metrics/network/entities.h"
#include "testing/db_fixture.h"
#include "testing/record_round_trip.h"

namespace keldra::metrics {
namespace {

using db::ColumnType;

// A column as the migration should create it. The name is spelled out rather than taken from the
// table's description, so that a rename there fails the test.
struct WantColumn {
  std::string name;
  ColumnType type;
  // What the declaration says, which for a key column can differ from what the database reports;
  // the test allows for that.
  bool not_null;
  int pk;  // position in the primary key, 0 when not part of it
};

// Index name -> its columns in order.
using IndexMap = std::map<std::string, std::vector<std::string>>;

struct TableCase {
  std::string name;
  std::string_view name_constant;
  db::Table (*describe)();
  std::vector<WantColumn> columns;
  // Compared whole, so an extra index fails as a missing one does, and the column order within
  // each index counts.
  IndexMap indexes;
};

// The metric tables as other subsystems read them by name: the history endpoints, retention,
// host deletion and the key migration all address these tables and columns directly.
std::vector<WantColumn> SeriesColumns(std::vector<WantColumn> values) {
  // The key columns come first because the test compares columns by position. host_id is expected
  // without a NOT NULL of its own, although it is part of the key.
  std::vector<WantColumn> out = {{"host_id", ColumnType::kInteger, false, 1},
                                 {"timestamp", ColumnType::kTime, true, 2}};
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

// For "cpu_metrics" this gives idx_cpu_metrics_host_id, idx_cpu_metrics_timestamp and the
// composite. The composite's name is passed in because it does not follow from the table's:
// memory_metrics has idx_mem_host_ts.
IndexMap SeriesIndexes(const std::string& table, const std::string& composite) {
  return {{"idx_" + table + "_host_id", {"host_id"}},
          {"idx_" + table + "_timestamp", {"timestamp"}},
          {composite, {"host_id", "timestamp"}}};
}

const std::vector<TableCase>& Cases() {
  // Built at the first call, not at program start. The last table is no time series: its key is
  // host and kind, so it holds one row for each such pair, and only host_id has an index.
  static const std::vector<TableCase> cases = {
      {"cpu_metrics", cpu::kTableName, cpu::Table,
       SeriesColumns({{"usage", ColumnType::kReal, false, 0},
                      {"load_avg_1", ColumnType::kReal, false, 0},
                      {"load_avg_5", ColumnType::kReal, false, 0},
                      {"load_avg_15", ColumnType::kReal, false, 0},
                      {"temperature", ColumnType::kReal, false, 0}}),
       SeriesIndexes("cpu_metrics", "idx_cpu_host_ts")},
      {"memory_metrics", memory::kTableName, memory::Table,
       SeriesColumns({{"usage_percent", ColumnType::kReal, false, 0},
                      {"used_bytes", ColumnType::kInteger, false, 0},
                      {"total_bytes", ColumnType::kInteger, false, 0}}),
       SeriesIndexes("memory_metrics", "idx_mem_host_ts")},
      {"disk_metrics", disk::kTableName, disk::Table,
       SeriesColumns({{"usage_percent", ColumnType::kReal, false, 0},
                      {"used_bytes", ColumnType::kInteger, false, 0},
                      {"total_bytes", ColumnType::kInteger, false, 0}}),
       SeriesIndexes("disk_metrics", "idx_disk_host_ts")},
      {"network_metrics", network::kTableName, network::Table,
       SeriesColumns({{"interfaces", ColumnType::kText, false, 0}}),
       SeriesIndexes("network_metrics", "idx_net_host_ts")},
      {"gpu_metrics", gpu::kTableName, gpu::Table,
       SeriesColumns({{"usage_percent", ColumnType::kReal, false, 0},
                      {"memory_used", ColumnType::kInteger, false, 0},
                      {"memory_total", ColumnType::kInteger, false, 0}}),
       SeriesIndexes("gpu_metrics", "idx_gpu_host_ts")},
      {"host_metric_details",
       metrics::detail::kTableName,
       metrics::detail::Table,
       {{"host_id", ColumnType::kInteger, true, 1},
        {"kind", ColumnType::kText, true, 2},
        {"data", ColumnType::kText, false, 0},
        {"updated_at", ColumnType::kTime, false, 0}},
       {{"idx_host_metric_details_host_id", {"host_id"}}}},
  };
  return cases;
}

class MetricTablesTest : public testing::DatabaseTest {
 protected:
  Result<std::vector<db::ColumnInfo>> ColumnsOf(const std::string& table) {
    return Db().With([&](db::Session& s) { return db::Columns(s, table); });
  }

  // The table's own indexes, leaving out the one that backs the primary key.
  Result<IndexMap> IndexesOf(const std::string& table) {
    return Db().With([&](db::Session& s) -> Result<IndexMap> {
      // soci::use keeps a reference and not a copy, so the bound value must outlive the rowset
      // below.
      std::string t = table;
      // Both queries give one row per index column, sorted by index name and then by place in the
      // index. In PostgreSQL the ANY join loses the order of the columns, and array_position
      // restores it; current_schema() keeps out tables of the same name in other schemas. SQLite
      // keeps no SQL text for an index it made itself to back a key, so the test on m.sql drops
      // those.
      std::string query =
          IsPostgres()
              ? "SELECT ic.relname::text, a.attname::text FROM pg_index i "
                "JOIN pg_class ic ON ic.oid = i.indexrelid "
                "JOIN pg_class tc ON tc.oid = i.indrelid "
                "JOIN pg_namespace n ON n.oid = tc.relnamespace "
                "JOIN pg_attribute a ON a.attrelid = tc.oid AND a.attnum = ANY(i.indkey) "
                "WHERE n.nspname = current_schema() AND tc.relname = :t AND NOT i.indisprimary "
                "ORDER BY 1, array_position(i.indkey::int2[], a.attnum)"
              : "SELECT m.name, ii.name FROM sqlite_master m, pragma_index_info(m.name) ii "
                "WHERE m.type = 'index' AND m.tbl_name = :t AND m.sql IS NOT NULL "
                "ORDER BY 1, ii.seqno";
      soci::rowset<soci::row> rows = (s.Sql().prepare << query, soci::use(t));
      IndexMap out;
      for (const soci::row& r : rows) out[r.get<std::string>(0)].push_back(r.get<std::string>(1));
      return out;
    });
  }

  // Inserts a row with a value in every column. The first key column takes the given value and
  // every other column a fixed one, so two calls with the same value collide on the key.
  Status InsertRow(const db::Table& table, long long first_key) {
    return Db().With([&](db::Session& s) -> Status {
      std::vector<std::string> names;
      // soci holds references to these values until the statement has run. A deque leaves its
      // elements in place as it grows at the end; a vector could move them and leave earlier
      // bindings dangling.
      std::deque<long long> ints;
      std::deque<double> reals;
      std::deque<std::string> texts;
      soci::statement st(s.Sql());
      for (const db::Column& c : table.columns) {
        names.push_back(c.name);
        // The value is bound as an integer, which suits the listed tables: each key begins with
        // host_id.
        if (c.name == table.primary_key.front()) {
          st.exchange(soci::use(ints.emplace_back(first_key), c.name));
          continue;
        }
        switch (c.type) {
          case ColumnType::kInteger:
            // 2^40 does not fit in 32 bits, so PostgreSQL would refuse it if the column had been
            // made too narrow.
            st.exchange(soci::use(ints.emplace_back(1LL << 40), c.name));
            break;
          case ColumnType::kTime:
            // 480,000 hours are 20,000 days after the epoch. The time is bound in its stored
            // integer form, and being fixed it makes the second key column collide too.
            st.exchange(soci::use(
                ints.emplace_back(db::StoredTime(db::TimePoint{} + std::chrono::hours(480'000))),
                c.name));
            break;
          case ColumnType::kReal:
            st.exchange(soci::use(reals.emplace_back(12.5), c.name));
            break;
          case ColumnType::kText:
            // Also the value of `kind` in host_metric_details, where it is the second key column.
            st.exchange(soci::use(texts.emplace_back("[]"), c.name));
            break;
          default:
            return Failf("no sample value for column {}", c.name);
        }
      }
      // The columns are known only at run time, so the statement is put together by hand. The
      // order matters: all values are attached first, then come allocating, preparing and binding.
      // Passing true to execute makes it exchange the bound data.
      st.alloc();
      st.prepare(db::InsertSQL(table.name, names));
      st.define_and_bind();
      st.execute(true);
      return Ok();
    });
  }

  Result<long long> Count(const std::string& table) {
    return Db().With([&](db::Session& s) -> Result<long long> {
      long long n = 0;
      s.Sql() << "SELECT count(*) FROM " + db::Quote(table), soci::into(n);
      return n;
    });
  }
};

TEST_P(MetricTablesTest, MigrationCreatesTheTablesAsReadElsewhereAndRepeatsWithoutChange) {
  // All tables go into one database, as in the real migration: index names are shared across a
  // schema, so a name used twice would leave the second table without its index.
  for (const TableCase& c : Cases()) {
    auto st = db::AutoMigrate(Db(), c.describe());
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
  }

  // What the database reported after the first migration, kept in its own spelling for comparison
  // after the second.
  std::map<std::string, std::vector<db::ColumnInfo>> first_columns;
  for (const TableCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.name_constant, c.name);
    EXPECT_EQ(c.describe().name, c.name);

    auto cols = ColumnsOf(c.name);
    ASSERT_TRUE(cols) << cols.error().Message();
    // Stops here on a different count, since the loop indexes both lists with the same i.
    ASSERT_EQ(cols->size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const WantColumn& want = c.columns[i];
      const db::ColumnInfo& got = (*cols)[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.name, want.name);
      // SQLite reports the names of its own storage classes in capitals.
      EXPECT_EQ(strings::ToLower(got.type), db::ColumnTypeSQL(GetDialect(), want.type));
      EXPECT_EQ(got.pk, want.pk);
      // PostgreSQL makes every key column NOT NULL, whatever the declaration says; so does
      // SQLite for a table stored by its key.
      const bool key_not_null = IsPostgres() || c.describe().clustered;
      // For host_id in a series table, declared nullable with pk 1, this expects false in SQLite
      // when the table is not clustered and true otherwise. For timestamp it is true everywhere,
      // and for a plain value column false.
      EXPECT_EQ(got.not_null, want.not_null || (key_not_null && want.pk > 0));
    }
    first_columns[c.name] = *cols;

    auto indexes = IndexesOf(c.name);
    ASSERT_TRUE(indexes) << indexes.error().Message();
    EXPECT_EQ(*indexes, c.indexes);

    // The key holds one row per host and second key column, and rows of other hosts beside it.
    ASSERT_TRUE(InsertRow(c.describe(), 1));
    auto duplicate = InsertRow(c.describe(), 1);
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().Is(db::kErrConstraint)) << duplicate.error().Message();
    // With the duplicate refused, each table now holds two rows, one for host 1 and one for host
    // 2; the count after the second migration relies on this.
    auto other_host = InsertRow(c.describe(), 2);
    EXPECT_TRUE(other_host) << other_host.error().Message();
  }

  // All tables are migrated again before any is checked, so a change that one migration makes to
  // another's table shows up as well.
  for (const TableCase& c : Cases()) {
    auto st = db::AutoMigrate(Db(), c.describe());
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
  }
  for (const TableCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto cols = ColumnsOf(c.name);
    ASSERT_TRUE(cols) << cols.error().Message();
    const auto& before = first_columns[c.name];
    ASSERT_EQ(cols->size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ((*cols)[i].name, before[i].name);
      EXPECT_EQ((*cols)[i].type, before[i].type);
      EXPECT_EQ((*cols)[i].not_null, before[i].not_null);
      EXPECT_EQ((*cols)[i].pk, before[i].pk);
    }
    auto indexes = IndexesOf(c.name);
    ASSERT_TRUE(indexes) << indexes.error().Message();
    EXPECT_EQ(*indexes, c.indexes);
    auto rows = Count(c.name);
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows, 2) << "rows must survive a repeated migration";
  }
}

TEST_P(MetricTablesTest, EachStoredRecordReadsBackWhatItsColumnsWereBoundTo) {
  using testing::ExpectRoundTrip;
  ExpectRoundTrip<cpu::HistoricalCPUMetric>(Db(), cpu::Table());
  ExpectRoundTrip<memory::HistoricalMemoryMetric>(Db(), memory::Table());
  ExpectRoundTrip<disk::HistoricalDiskMetric>(Db(), disk::Table());
  ExpectRoundTrip<network::HistoricalNetworkMetric>(Db(), network::Table());
  ExpectRoundTrip<gpu::HistoricalGPUMetric>(Db(), gpu::Table());
  ExpectRoundTrip<detail::HostMetricDetail>(Db(), detail::Table());
  // The two docker tables are not in Cases(), so their columns and indexes are not compared with a
  // list; only their records are tried here.
  ExpectRoundTrip<docker::HistoricalDockerMetric>(Db(), docker::MetricsTable());
  ExpectRoundTrip<docker::DockerContainerEntity>(Db(), docker::ContainersTable());
}

KELDRA_DB_TEST_SUITE(MetricTablesTest);

}  // namespace
}  // namespace keldra::metrics
