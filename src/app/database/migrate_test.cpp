/*
 * Runs schema migrations against a test database, first one hand migration at a time and then the
 * whole list through Migrate. The single-step tests build an older table shape with plain SQL, run
 * the step in a session and read back keys, columns and row counts; several run it twice, because
 * a migration must tolerate being repeated. The full tests start from an empty database or from
 * older tables, pass app::di::Schema() to Migrate and compare text descriptions of the columns.
 * Where SQLite and PostgreSQL differ, a test branches or skips on IsPostgres().
 */
#include "app/database/migrate.h"

#include <gtest/gtest.h>

#include "app/di/container.h"
#include "auth/invitations/tables.h"
#include "cluster/hosts/schema.h"
#include "gateway/model/schema.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "metrics/docker/schema.h"
#include "metrics/registry/schema.h"
#include "testing/db_fixture.h"

namespace keldra::app::database {
namespace {

// The helpers turn a database error into a test failure on the spot, so a test body reads as plain
// SQL and expected values.
class MigrateTest : public testing::DatabaseTest {
 protected:
  // The ASSERT returns from Exec only, not from the calling test: after a failed statement the
  // test goes on, already marked as failed.
  void Exec(const std::string& sql) {
    auto st = Db().Exec(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }

  // An empty list stands for a missing table as well as for a failed read, but only the failed
  // read marks the test as failed. The container test relies on this to see that a table is gone.
  std::vector<db::ColumnInfo> ColumnsOf(const std::string& table) {
    auto cols = Db().With([&](db::Session& s) { return db::Columns(s, table); });
    EXPECT_TRUE(cols) << cols.error().Message();
    return cols ? *cols : std::vector<db::ColumnInfo>{};
  }

  // A column's pk is its place in the primary key counted from 1, and 0 outside the key. Sorting
  // the (place, name) pairs gives key order whatever the column order, so a key declared as
  // (timestamp, host_id) would come out swapped and fail the comparisons.
  std::vector<std::string> KeyOf(const std::string& table) {
    std::vector<std::pair<int, std::string>> key;
    for (const auto& c : ColumnsOf(table)) {
      if (c.pk > 0) key.emplace_back(c.pk, c.name);
    }
    std::sort(key.begin(), key.end());
    std::vector<std::string> out;
    for (auto& k : key) out.push_back(k.second);
    return out;
  }

  // Takes the first column by whatever name the result reports, so a query may use any alias. A
  // failed query yields -1, which no count can equal.
  long long Scalar(const std::string& sql) {
    auto v = Db().With([&](db::Session& s) -> Result<long long> {
      soci::row r;
      s.Sql() << sql, soci::into(r);
      return db::Int(r, r.get_properties(0).get_name());
    });
    EXPECT_TRUE(v) << sql << ": " << v.error().Message();
    return v ? *v : -1;
  }

  ::testing::AssertionResult Run(Status (*step)(db::Session&)) {
    // Turning the Status into an AssertionResult lets ASSERT_TRUE print the step's own error
    // message.
    Status st = Db().With([&](db::Session& s) { return step(s); });
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().Message();
  }

  // In SQLite an integer PRIMARY KEY numbers its rows by itself, as bigserial does in PostgreSQL,
  // so inserts may leave the id out.
  std::string Serial() const { return IsPostgres() ? "bigserial" : "integer"; }
};

// With id alone as the key, the table may hold several rows of the same host and time. The new key
// allows neither that nor a NULL host, so the step has to settle both while it changes the key.
TEST_P(MigrateTest, SingleColumnMetricKeyBecomesHostAndTime) {
  Exec("CREATE TABLE cpu_metrics (id " + Serial() +
       " PRIMARY KEY, host_id bigint, \"timestamp\" bigint, usage double precision)");
  // Two rows of unknown host at t=100 collapse into one of host 1; host 2's row stays.
  Exec("INSERT INTO cpu_metrics (host_id, \"timestamp\", usage) VALUES (NULL, 100, 1.0)");
  Exec("INSERT INTO cpu_metrics (host_id, \"timestamp\", usage) VALUES (NULL, 100, 2.0)");
  Exec("INSERT INTO cpu_metrics (host_id, \"timestamp\", usage) VALUES (1, 200, 3.0)");
  Exec("INSERT INTO cpu_metrics (host_id, \"timestamp\", usage) VALUES (2, 100, 4.0)");
  ASSERT_TRUE(Run(metrics::registry::MigrateMetricCompositePKs));
  EXPECT_EQ(KeyOf("cpu_metrics"), (std::vector<std::string>{"host_id", "timestamp"}));
  // Of four rows, the two without a host both become (1, 100) and merge, while (1, 200) and (2,
  // 100) stay: three rows, two of them host 1's.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics"), 3);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics WHERE host_id IS NULL"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics WHERE host_id = 1"), 2);
  // Repeating finds nothing to do and keeps the rows.
  ASSERT_TRUE(Run(metrics::registry::MigrateMetricCompositePKs));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics"), 3);
  EXPECT_EQ(KeyOf("cpu_metrics"), (std::vector<std::string>{"host_id", "timestamp"}));
}

// Here there is no old key to replace, only one to add, and the NULL host still has to become 1
// because host_id is part of the new key.
TEST_P(MigrateTest, MetricTableWithoutKeyGetsOne) {
  Exec("CREATE TABLE memory_metrics (host_id bigint, \"timestamp\" bigint, used bigint)");
  Exec("INSERT INTO memory_metrics VALUES (NULL, 5, 1)");
  ASSERT_TRUE(Run(metrics::registry::MigrateMetricCompositePKs));
  EXPECT_EQ(KeyOf("memory_metrics"), (std::vector<std::string>{"host_id", "timestamp"}));
  EXPECT_EQ(Scalar("SELECT host_id AS h FROM memory_metrics"), 1);
}

// The presence of host_id decides: without it the table goes together with its rows, with it the
// same call leaves both alone. The step only drops, which is why the second half can create the
// table again by hand.
TEST_P(MigrateTest, ContainerTableWithoutHostIsDroppedOthersStay) {
  Exec("CREATE TABLE docker_container_entities (id text, metric_timestamp bigint)");
  Exec("INSERT INTO docker_container_entities VALUES ('a', 1)");
  ASSERT_TRUE(Run(metrics::docker::DropLegacyDockerContainerEntities));
  EXPECT_TRUE(ColumnsOf("docker_container_entities").empty());
  Exec("CREATE TABLE docker_container_entities (id text, metric_timestamp bigint, host_id bigint)");
  Exec("INSERT INTO docker_container_entities VALUES ('a', 1, 1)");
  ASSERT_TRUE(Run(metrics::docker::DropLegacyDockerContainerEntities));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM docker_container_entities"), 1);
}

// The foreign key has to go while the table keeps its own key (id, metric_timestamp) and its row.
TEST_P(MigrateTest, ContainerForeignKeyIsRemoved) {
  Exec(
      "CREATE TABLE docker_metrics (host_id bigint NOT NULL, \"timestamp\" bigint NOT NULL, "
      "PRIMARY KEY (host_id, \"timestamp\"))");
  Exec(
      "CREATE TABLE docker_container_entities (id text NOT NULL, metric_timestamp bigint NOT "
      "NULL, host_id bigint, name text, PRIMARY KEY (id, metric_timestamp), CONSTRAINT "
      "fk_docker_metrics_containers FOREIGN KEY (host_id, metric_timestamp) REFERENCES "
      "docker_metrics (host_id, \"timestamp\"))");
  Exec("INSERT INTO docker_metrics VALUES (1, 10)");
  Exec("INSERT INTO docker_container_entities VALUES ('c1', 10, 1, 'web')");
  ASSERT_TRUE(Run(metrics::registry::MigrateMetricCompositePKs));
  EXPECT_EQ(KeyOf("docker_container_entities"),
            (std::vector<std::string>{"id", "metric_timestamp"}));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM docker_container_entities"), 1);
  // Without the foreign key a container row may outlive its sample.
  Exec("DELETE FROM docker_metrics");
  // After the delete there is no docker_metrics row at all, so this insert would violate the old
  // foreign key.
  Exec("INSERT INTO docker_container_entities VALUES ('c2', 11, 1, 'db')");
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM docker_container_entities"), 2);
}

// Several servers may share one PostgreSQL database, each in a schema of its own: a key of the
// same name in another schema is neither dropped nor mistaken for this schema's.
TEST_P(MigrateTest, ContainerForeignKeyOfAnotherSchemaIsLeftAlone) {
  if (!IsPostgres()) GTEST_SKIP() << "SQLite has one schema";
  auto own = Db().With([](db::Session& s) -> Result<std::string> {
    std::string name;
    s.Sql() << "SELECT current_schema()", soci::into(name);
    return name;
  });
  ASSERT_TRUE(own) << own.error().Message();
  // Quoted because it goes into the SQL as an identifier; the catalog query below needs the same
  // name as a string literal instead.
  const std::string other = db::Quote(*own + "_other");
  Exec("CREATE SCHEMA " + other);
  Exec("CREATE TABLE " + other +
       ".docker_metrics (host_id bigint NOT NULL, \"timestamp\" bigint NOT NULL, PRIMARY KEY "
       "(host_id, \"timestamp\"))");
  Exec("CREATE TABLE " + other +
       ".docker_container_entities (id text NOT NULL, metric_timestamp bigint NOT NULL, host_id "
       "bigint, CONSTRAINT fk_docker_metrics_containers FOREIGN KEY (host_id, metric_timestamp) "
       "REFERENCES " +
       other + ".docker_metrics (host_id, \"timestamp\"))");
  // EXPECT and not ASSERT, so that a failure still reaches the DROP SCHEMA at the end.
  EXPECT_TRUE(Run(metrics::registry::MigrateMetricCompositePKs));
  // The join to pg_namespace ties the count to the other schema; the constraint name alone could
  // match keys in several schemas.
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM pg_constraint con JOIN pg_namespace nsp ON nsp.oid "
                   "= con.connamespace WHERE con.conname = 'fk_docker_metrics_containers' AND "
                   "nsp.nspname = '" +
                   *own + "_other'"),
            1);
  Exec("DROP SCHEMA " + other + " CASCADE");
}

// In PostgreSQL the uniqueness is set up as a table constraint, whose index DROP INDEX refuses to
// remove on its own; in SQLite it is a plain unique index. Both shapes must end as an ordinary
// index of the same name.
TEST_P(MigrateTest, HostNameIndexLosesItsUniqueness) {
  Exec("CREATE TABLE hosts (id " + Serial() + " PRIMARY KEY, name text NOT NULL)");
  if (IsPostgres()) {
    Exec("ALTER TABLE hosts ADD CONSTRAINT idx_hosts_name UNIQUE (name)");
  } else {
    Exec("CREATE UNIQUE INDEX idx_hosts_name ON hosts (name)");
  }
  Exec("INSERT INTO hosts (name) VALUES ('web')");
  // Confirms the starting shape: if the duplicate were accepted here, the insert after the
  // migration would prove nothing.
  EXPECT_FALSE(Db().Exec("INSERT INTO hosts (name) VALUES ('web')"));
  ASSERT_TRUE(Run(cluster::hosts::RelaxHostsNameUniqueIndex));
  ASSERT_TRUE(Run(cluster::hosts::RelaxHostsNameUniqueIndex));
  Exec("INSERT INTO hosts (name) VALUES ('web')");
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM hosts WHERE name = 'web'"), 2);
  auto idx = Db().With([](db::Session& s) { return db::IndexExists(s, "idx_hosts_name"); });
  EXPECT_TRUE(idx && *idx);
}

// Three states in turn: no table, only c_id_r, and both columns. Only the second leads to a
// rename, and the row's value must come along with it.
TEST_P(MigrateTest, GatewayBlockColumnRename) {
  ASSERT_TRUE(Run(::keldra::gateway::RenameGatewayBlockCIDR)) << "no table, nothing to do";
  Exec("CREATE TABLE gateway_blocks (id bigint, c_id_r text)");
  Exec("INSERT INTO gateway_blocks VALUES (1, '10.0.0.0/8')");
  ASSERT_TRUE(Run(::keldra::gateway::RenameGatewayBlockCIDR));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM gateway_blocks WHERE cidr = '10.0.0.0/8'"), 1);
  // With cidr already there, renaming c_id_r would clash with it, so the step has to succeed and
  // leave the table as it is.
  Exec("ALTER TABLE gateway_blocks ADD COLUMN c_id_r text");
  ASSERT_TRUE(Run(::keldra::gateway::RenameGatewayBlockCIDR));
  std::vector<std::string> names;
  for (const auto& c : ColumnsOf("gateway_blocks")) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "cidr", "c_id_r"})) << "both columns stay";
}

// The lambda returns Ok whatever the backfill did, so the first block shows only that a missing
// table does not upset the session. In the second, row 1 starts with a NULL email; SQL's = does
// not match NULL, so a count of 1 means the step replaced it.
TEST_P(MigrateTest, InvitationBackfillIgnoresAMissingTable) {
  ASSERT_TRUE(Db().With([](db::Session& s) -> Status {
    auth::invitations::BackfillInvitationEmail(s);
    return Ok();
  }));
  Exec("CREATE TABLE user_invitations (id bigint, email text)");
  Exec("INSERT INTO user_invitations VALUES (1, NULL)");
  ASSERT_TRUE(Db().With([](db::Session& s) -> Status {
    auth::invitations::BackfillInvitationEmail(s);
    return Ok();
  }));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM user_invitations WHERE email = ''"), 1);
}

// A database written before the sample tables were stored by key: each table a rowid table
// keyed by (host_id, timestamp), two hosts' rows interleaved as they arrive, one row of an
// older release without a host, and a column the code no longer declares. The migration stores
// them by key without losing a row, a value, a column or an index, and a second run changes
// nothing.
TEST_P(MigrateTest, SampleTablesAreStoredByHostWithEveryRowKept) {
  if (IsPostgres()) GTEST_SKIP() << "PostgreSQL keeps its heap tables";
  Exec(
      "CREATE TABLE cpu_metrics (host_id bigint, \"timestamp\" bigint NOT NULL, usage real, "
      "load_avg_1 real, load_avg_5 real, load_avg_15 real, temperature real, old_flags text, "
      "PRIMARY KEY (host_id, \"timestamp\"))");
  Exec("CREATE INDEX idx_cpu_metrics_timestamp ON cpu_metrics (\"timestamp\")");
  // 300 times for two hosts make 600 rows, arriving as (1, 1), (2, 1), (1, 2) and so on, which is
  // not key order. With the row without a host below that makes 601: 301 for host 1 and 300 for
  // host 2.
  for (int t = 1; t <= 300; ++t) {
    for (int host = 1; host <= 2; ++host) {
      // Usage is t * host plus a half, for example 6.5 for host 2 at time 3. Halves and quarters
      // are exact in binary, so the sums compared later carry no rounding error.
      Exec("INSERT INTO cpu_metrics VALUES (" + std::to_string(host) + ", " + std::to_string(t) +
           ", " + std::to_string(t * host) + ".5, 1, 2, 3, 40, 'f')");
    }
  }
  // Time 1000 lies outside 1 to 300, so this row can pass to host 1 without colliding with one of
  // its rows and being merged away.
  Exec("INSERT INTO cpu_metrics VALUES (NULL, 1000, 7.25, 0, 0, 0, 0, NULL)");
  // One number covers usage, both key columns and the undeclared column. The factor 4 makes 6.5
  // and 7.25 whole, 26 and 29. Before the migration usage gives 543029, host times time 135450
  // (sum skips the NULL host) and the flags 600, together 679079; the adopted row then adds 1 *
  // 1000.
  const std::string sum =
      "SELECT CAST(sum(usage * 4) + sum(host_id * \"timestamp\") + count(old_flags) AS bigint) "
      "AS s FROM cpu_metrics";
  const long long before = Scalar(sum) + 1000;  // the row without host becomes host 1's

  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  auto clustered = Db().With([](db::Session& s) { return db::IsClustered(s, "cpu_metrics"); });
  ASSERT_TRUE(clustered) << clustered.error().Message();
  EXPECT_TRUE(*clustered);
  EXPECT_EQ(KeyOf("cpu_metrics"), (std::vector<std::string>{"host_id", "timestamp"}));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics"), 601);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics WHERE host_id = 1"), 301);
  EXPECT_EQ(Scalar(sum), before);
  EXPECT_EQ(ColumnsOf("cpu_metrics").size(), 8u) << "a column the code no longer names is kept";
  // Only the timestamp index was made above. It must still be there after the table is stored
  // anew, and the other two must have been added.
  for (const char* index :
       {"idx_cpu_metrics_host_id", "idx_cpu_metrics_timestamp", "idx_cpu_host_ts"}) {
    auto found = Db().With([&](db::Session& s) { return db::IndexExists(s, index); });
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_TRUE(*found) << index;
  }
  // Every other sample table, missing before, is made clustered from the start.
  auto memory = Db().With([](db::Session& s) { return db::IsClustered(s, "memory_metrics"); });
  ASSERT_TRUE(memory);
  EXPECT_TRUE(*memory);

  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics"), 601);
  EXPECT_EQ(Scalar(sum), before);

  // Bounded deletes go by key now that there is no rowid.
  auto sql = Db().With([](db::Session& s) {
    return db::BatchDeleteSQL(s, "cpu_metrics", "host_id = :host_id", "100");
  });
  ASSERT_TRUE(sql) << sql.error().Message();
  // The LIMIT sits in a subselect over the key. Each key pair names one row, so a statement
  // deletes at most 100 rows.
  EXPECT_EQ(*sql,
            "DELETE FROM \"cpu_metrics\" WHERE (\"host_id\", \"timestamp\") IN (SELECT "
            "\"host_id\", \"timestamp\" FROM \"cpu_metrics\" WHERE host_id = :host_id LIMIT 100)");
  auto deleted = Db().With([&](db::Session& s) -> Result<long long> {
    long long host = 2;
    // Bound by name, so "host_id" here must match the :host_id placeholder passed into the
    // generated SQL.
    soci::statement st = (s.Sql().prepare << *sql, soci::use(host, "host_id"));
    st.execute(true);
    return st.get_affected_rows();
  });
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Host 2 has 300 rows, so the batch is full: 100 go and 200 remain.
  EXPECT_EQ(*deleted, 100);
  EXPECT_EQ(Scalar("SELECT count(*) AS n FROM cpu_metrics WHERE host_id = 2"), 200);
}

KELDRA_DB_TEST_SUITE(MigrateTest);

}  // namespace
}  // namespace keldra::app::database

namespace keldra::app::database {
namespace {

class FullMigrateTest : public testing::DatabaseTest {};

// Describes each column as one string, name and type first, then the optional " not null" and the
// key place: a bigint host_id leading the key could read "host_id bigint not null pk1". The
// session's status is discarded, so a table that is missing or cannot be read simply has no entry,
// and looking it up gives an empty list.
std::map<std::string, std::vector<std::string>> Schema(db::Database& db,
                                                       const std::vector<std::string>& tables) {
  std::map<std::string, std::vector<std::string>> out;
  (void)db.With([&](db::Session& s) -> Status {
    for (const auto& t : tables) {
      auto cols = db::Columns(s, t);
      if (!cols) return Fail(cols.error());
      for (const auto& c : *cols) {
        out[t].push_back(c.name + " " + c.type + (c.not_null ? " not null" : "") +
                         (c.pk ? " pk" + std::to_string(c.pk) : ""));
      }
    }
    return Ok();
  });
  return out;
}

TEST_P(FullMigrateTest, NewDatabaseGetsEveryTableAndASecondRunChangesNothing) {
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  const std::vector<std::string> tables = {
      "cpu_metrics",   "memory_metrics", "disk_metrics",         "network_metrics",
      "gpu_metrics",   "hosts",          "host_pending_changes", "host_metric_details",
      "user_accounts", "user_passkeys",  "user_refresh_tokens",  "user_invitations"};
  auto first = Schema(Db(), tables);
  for (const auto& t : tables) EXPECT_FALSE(first[t].empty()) << t << " was not created";
  for (const char* t : {"cpu_metrics", "memory_metrics", "disk_metrics", "network_metrics"}) {
    bool host_pk = false, ts_pk = false;
    for (const auto& c : first[t]) {
      // The trailing space makes the match cover the whole column name. The key place is the last
      // part of the text, so " pk1" and " pk2" check the order of the key as well as its members.
      host_pk = host_pk || (c.starts_with("host_id ") && c.ends_with(" pk1"));
      ts_pk = ts_pk || (c.starts_with("timestamp ") && c.ends_with(" pk2"));
    }
    EXPECT_TRUE(host_pk && ts_pk) << t << " is not keyed by (host_id, timestamp)";
  }
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  // Equality covers names, types, nullability, key places and column order of the listed tables;
  // indexes and rows are not compared.
  EXPECT_EQ(Schema(Db(), tables), first);
}

TEST_P(FullMigrateTest, AnOlderInvitationTableIsBackfilledAndCompleted) {
  ASSERT_TRUE(Db().Exec("CREATE TABLE user_invitations (id bigint, token text, email text)"));
  ASSERT_TRUE(Db().Exec("INSERT INTO user_invitations VALUES (1, 'old', NULL)"));
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  auto cols = Schema(Db(), {"user_invitations"})["user_invitations"];
  std::vector<std::string> names;
  // The name is the part before the first space of the description that Schema builds.
  for (const auto& c : cols) names.push_back(c.substr(0, c.find(' ')));
  // The three old columns keep their places and the five missing ones are appended behind them.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "token", "email", "created_by", "created_at",
                                             "used_at", "used_by", "deleted_at"}));
  auto empty = Db().With([](db::Session& s) -> Result<long long> {
    long long n = 0;
    s.Sql() << "SELECT count(*) FROM user_invitations WHERE email = ''", soci::into(n);
    return n;
  });
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 1);
}

TEST_P(FullMigrateTest, AnOlderDatabaseIsCarriedForwardInStartUpOrder) {
  // The shapes older releases left behind, each handled by its table's owner during start-up:
  // a container table without hosts (dropped before the metric tables are made, so it comes back
  // in today's shape), a unique host name and the mangled block column.
  for (const std::string sql : {
           "CREATE TABLE docker_container_entities (id text, metric_timestamp bigint)",
           "INSERT INTO docker_container_entities VALUES ('old', 1)",
           "CREATE TABLE hosts (id bigint PRIMARY KEY, name text NOT NULL)",
           "CREATE UNIQUE INDEX idx_hosts_name ON hosts (name)",
           "INSERT INTO hosts (id, name) VALUES (1, 'web')",
           "CREATE TABLE gateway_blocks (id bigint PRIMARY KEY, c_id_r text)",
           "INSERT INTO gateway_blocks (id, c_id_r) VALUES (1, '10.0.0.0/8')",
       }) {
    ASSERT_TRUE(Db().Exec(sql)) << sql;
  }
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  auto containers = Schema(Db(), {"docker_container_entities"})["docker_container_entities"];
  // The old table had no host_id, so finding one shows that it was dropped and created again; the
  // zero count below confirms that its row went with it.
  EXPECT_TRUE(std::any_of(containers.begin(), containers.end(), [](const std::string& c) {
    return c.starts_with("host_id ");
  })) << "the container table was not made anew";
  auto count = [&](const std::string& sql) {
    auto n = Db().With([&](db::Session& s) -> Result<long long> {
      long long v = 0;
      s.Sql() << sql, soci::into(v);
      return v;
    });
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  };
  EXPECT_EQ(count("SELECT count(*) FROM docker_container_entities"), 0);
  // The id is new and only the name repeats, so a unique index left on name is what would refuse
  // this row.
  EXPECT_TRUE(Db().Exec("INSERT INTO hosts (id, name) VALUES (2, 'web')")) << "name still unique";
  EXPECT_EQ(count("SELECT count(*) FROM gateway_blocks WHERE cidr = '10.0.0.0/8'"), 1);
  // A second start finds nothing left to carry forward.
  ASSERT_TRUE(Migrate(Db(), app::di::Schema()));
  // Both hosts named web are still there, so the second run neither restored the uniqueness nor
  // merged rows.
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 2);
}

TEST_P(FullMigrateTest, FailingStepNamesItself) {
  // A view where a metric table belongs cannot be migrated: the step says which step failed and
  // the steps after it do not run.
  ASSERT_TRUE(Db().Exec("CREATE VIEW cpu_metrics AS SELECT 1 AS x"));
  auto st = Migrate(Db(), app::di::Schema());
  ASSERT_FALSE(st);
  // Migrate wraps the error in the step's own failure text, so the message has to begin with that
  // text.
  EXPECT_TRUE(st.error().Message().starts_with("failed to migrate historical metrics: "))
      << st.error().Message();
  // HistoricalMetricTables lists hosts after the metric kinds, so the table would be made only
  // once cpu_metrics had succeeded.
  EXPECT_TRUE(Schema(Db(), {"hosts"})["hosts"].empty()) << "later tables were still created";
}

KELDRA_DB_TEST_SUITE(FullMigrateTest);

}  // namespace
}  // namespace keldra::app::database
