#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/overload.h"
#include "lib/db/database.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/store_fault.h"
#include "lib/db/time.h"
#include "testing/db_fixture.h"

namespace keldra::db {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, StoredTimeIsMicrosecondsSinceEpoch) {
  TimePoint t = TimePoint{} + 1'765'720'000s + 123456789ns;
  EXPECT_EQ(StoredTime(t), 1'765'720'000'123'456LL);
  EXPECT_EQ(FromStoredTime(StoredTime(t)), TruncateTime(t));
  // Times before the epoch round down, so that order is kept.
  EXPECT_EQ(StoredTime(TimePoint{} - 1ns), -1);
}

TEST(SqlTest, BuildsInsertAndUpsert) {
  EXPECT_EQ(UpsertSQL("cpu_metrics", {"host_id", "timestamp", "usage"}, {"host_id", "timestamp"},
                      {"usage"}),
            "INSERT INTO \"cpu_metrics\" (\"host_id\",\"timestamp\",\"usage\") VALUES "
            "(:host_id,:timestamp,:usage) ON CONFLICT (\"host_id\",\"timestamp\") DO UPDATE SET "
            "\"usage\" = excluded.\"usage\"");
  EXPECT_EQ(UpsertSQL("t", {"a"}, {"a"}, {}),
            "INSERT INTO \"t\" (\"a\") VALUES (:a) ON CONFLICT (\"a\") DO NOTHING");
  EXPECT_EQ(EscapeLike("50%_a\\b"), "50\\%\\_a\\\\b");
}

Table SampleTable() {
  return Table{
      .name = "samples",
      .columns = {{.name = "host_id", .type = ColumnType::kInteger, .not_null = true},
                  {.name = "timestamp", .type = ColumnType::kTime, .not_null = true},
                  {.name = "usage", .type = ColumnType::kReal},
                  {.name = "label", .type = ColumnType::kText},
                  {.name = "ok", .type = ColumnType::kBool, .default_value = false}},
      .primary_key = {"host_id", "timestamp"},
      .indexes = {{.name = "idx_samples_timestamp", .columns = {"timestamp"}},
                  {.name = "idx_samples_label", .columns = {"label"}, .unique = true}},
  };
}

class DbTest : public testing::DatabaseTest {
 protected:
  Status Insert(long long host, TimePoint t, double usage, std::string label, bool ok) {
    return Db().With([&](Session& s) -> Status {
      long long ts = StoredTime(t);
      int okv = ok ? 1 : 0;
      s.Sql() << InsertSQL("samples", {"host_id", "timestamp", "usage", "label", "ok"}),
          soci::use(host, "host_id"), soci::use(ts, "timestamp"), soci::use(usage, "usage"),
          soci::use(label, "label"), soci::use(okv, "ok");
      return Ok();
    });
  }

  Result<long long> Count() {
    return Db().With([&](Session& s) -> Result<long long> {
      long long n = 0;
      s.Sql() << "SELECT count(*) FROM samples", soci::into(n);
      return n;
    });
  }
};

TEST_P(DbTest, AutoMigrateCreatesKeysAndIndexesAndIsIdempotent) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  auto cols = Db().With([](Session& s) { return Columns(s, "samples"); });
  ASSERT_TRUE(cols) << cols.error().Message();
  ASSERT_EQ(cols->size(), 5u);
  EXPECT_EQ((*cols)[0].name, "host_id");
  EXPECT_EQ((*cols)[0].pk, 1);
  EXPECT_EQ((*cols)[1].pk, 2);
  EXPECT_TRUE((*cols)[1].not_null);
  EXPECT_EQ((*cols)[2].pk, 0);
  auto idx = Db().With([](Session& s) { return IndexExists(s, "idx_samples_label"); });
  EXPECT_TRUE(idx && *idx);

  TimePoint t = std::chrono::system_clock::now();
  ASSERT_TRUE(Insert(1, t, 1.5, "a", true));
  auto dup = Insert(1, t, 2.5, "b", false);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrConstraint)) << dup.error().Message();
  auto dup_label = Insert(2, t, 2.5, "a", false);
  ASSERT_FALSE(dup_label);
  EXPECT_TRUE(dup_label.error().Is(kErrConstraint)) << dup_label.error().Message();
}

TEST_P(DbTest, ForeignKeysRefuseRowsNamingNoParent) {
  Table parent{.name = "parents",
               .columns = {{.name = "id",
                            .type = ColumnType::kInteger,
                            .not_null = true,
                            .auto_increment = true}},
               .primary_key = {"id"}};
  Table child{
      .name = "children",
      .columns =
          {{.name = "id", .type = ColumnType::kInteger, .not_null = true, .auto_increment = true},
           {.name = "parent_id", .type = ColumnType::kInteger, .not_null = true}},
      .primary_key = {"id"},
      .foreign_keys = {{.columns = {"parent_id"}, .ref_table = "parents", .ref_columns = {"id"}}}};
  ASSERT_TRUE(AutoMigrate(Db(), parent));
  ASSERT_TRUE(AutoMigrate(Db(), child));
  ASSERT_TRUE(AutoMigrate(Db(), child)) << "a second migration leaves the key alone";
  ASSERT_TRUE(Db().Exec("INSERT INTO parents (id) VALUES (1)"));
  EXPECT_TRUE(Db().Exec("INSERT INTO children (parent_id) VALUES (1)"));
  auto orphan = Db().Exec("INSERT INTO children (parent_id) VALUES (2)");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(kErrConstraint)) << orphan.error().Message();
}

TEST_P(DbTest, AutoMigrateAddsMissingColumnsToAnOldTable) {
  ASSERT_TRUE(
      Db().Exec("CREATE TABLE samples (host_id bigint NOT NULL, \"timestamp\" bigint NOT NULL, "
                "PRIMARY KEY (host_id, \"timestamp\"))"));
  ASSERT_TRUE(Db().Exec("INSERT INTO samples (host_id, \"timestamp\") VALUES (1, 1)"));
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  auto row = Db().With([](Session& s) -> Result<std::pair<bool, bool>> {
    soci::row r;
    s.Sql() << "SELECT usage, ok FROM samples", soci::into(r);
    return std::pair{OptReal(r, "usage").has_value(), Bool(r, "ok")};
  });
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_FALSE(row->first) << "a new column without default reads NULL";
  EXPECT_FALSE(row->second) << "a new column with a default takes it";
}

TEST_P(DbTest, ValuesRoundTripAndTimeWindowsMissNothing) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  TimePoint now = std::chrono::system_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Insert(1, now - std::chrono::minutes(i), i * 1.25, "l" + std::to_string(i), i % 2));
  }
  // The window's lower edge equals one row's time exactly: it must be included.
  TimePoint since = now - 4min;
  auto rows = Db().With([&](Session& s)
                            -> Result<std::vector<std::tuple<TimePoint, double, bool>>> {
    long long since_text = StoredTime(since);
    long long host = 1;
    soci::rowset<soci::row> rs =
        (s.Sql().prepare << "SELECT \"timestamp\", usage, ok FROM samples WHERE host_id = :h AND "
                            "\"timestamp\" >= :since ORDER BY \"timestamp\"",
         soci::use(host, "h"), soci::use(since_text, "since"));
    std::vector<std::tuple<TimePoint, double, bool>> out;
    for (const soci::row& r : rs)
      out.emplace_back(Time(r, "timestamp"), Real(r, "usage"), Bool(r, "ok"));
    return out;
  });
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ(std::get<0>(rows->front()), TruncateTime(since));
  EXPECT_EQ(std::get<0>(rows->back()), TruncateTime(now));
  EXPECT_DOUBLE_EQ(std::get<1>(rows->front()), 5.0);
  EXPECT_FALSE(std::get<2>(rows->front()));
  EXPECT_TRUE(std::get<2>((*rows)[1]));
}

// Readers normally ask for the columns in the order the SELECT lists them; any other order, and
// a result of another shape read right after, must still find each column by its name.
TEST_P(DbTest, ColumnsAreFoundByNameInAnyOrder) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  ASSERT_TRUE(Insert(7, std::chrono::system_clock::now(), 2.5, "x", true));
  using Read = std::tuple<long long, double, std::string, bool>;
  auto reads = Db().With([](Session& s) -> Result<std::vector<Read>> {
    std::vector<Read> out;
    soci::row r;
    s.Sql() << "SELECT host_id, usage, label, ok FROM samples", soci::into(r);
    out.emplace_back(Int(r, "host_id"), Real(r, "usage"), Text(r, "label"), Bool(r, "ok"));
    bool ok = Bool(r, "ok");
    std::string label = Text(r, "label");
    double usage = Real(r, "usage");
    out.emplace_back(Int(r, "host_id"), usage, label, ok);
    out.emplace_back(Int(r, "host_id"), Real(r, "usage"), Text(r, "label"), Bool(r, "ok"));
    soci::row shifted;
    s.Sql() << "SELECT ok, label, usage, host_id FROM samples", soci::into(shifted);
    usage = Real(shifted, "usage");
    long long host = Int(shifted, "host_id");
    out.emplace_back(host, usage, Text(shifted, "label"), Bool(shifted, "ok"));
    return out;
  });
  ASSERT_TRUE(reads) << reads.error().Message();
  ASSERT_EQ(reads->size(), 4u);
  for (const Read& read : *reads) EXPECT_EQ(read, Read(7, 2.5, "x", true));
}

TEST_P(DbTest, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  TimePoint t = std::chrono::system_clock::now();
  auto failed = Db().InTransaction([&](Session& s) -> Status {
    long long ts = StoredTime(t);
    s.Sql() << "INSERT INTO samples (host_id, \"timestamp\") VALUES (1, :t)", soci::use(ts, "t");
    return Failf("changed my mind");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(*Count(), 0);
  auto thrown = Db().InTransaction([&](Session& s) -> Status {
    long long ts = StoredTime(t);
    s.Sql() << "INSERT INTO samples (host_id, \"timestamp\") VALUES (1, :t)", soci::use(ts, "t");
    s.Sql() << "INSERT INTO no_such_table VALUES (1)";
    return Ok();
  });
  EXPECT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().Is(kErrDatabase));
  EXPECT_EQ(*Count(), 0);
  auto ok = Db().InTransaction([&](Session& s) -> Status {
    long long ts = StoredTime(t);
    s.Sql() << "INSERT INTO samples (host_id, \"timestamp\") VALUES (1, :t)", soci::use(ts, "t");
    return Ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(*Count(), 1);
}

TEST_P(DbTest, UpsertUpdatesOnConflict) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  TimePoint t = std::chrono::system_clock::now();
  for (double usage : {1.0, 2.0}) {
    auto st = Db().With([&](Session& s) -> Status {
      long long host = 7;
      long long ts = StoredTime(t);
      s.Sql() << UpsertSQL("samples", {"host_id", "timestamp", "usage"}, {"host_id", "timestamp"},
                           {"usage"}),
          soci::use(host, "host_id"), soci::use(ts, "timestamp"), soci::use(usage, "usage");
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  auto usage = Db().With([](Session& s) -> Result<double> {
    double u = 0;
    s.Sql() << "SELECT usage FROM samples", soci::into(u);
    return u;
  });
  EXPECT_EQ(*Count(), 1);
  EXPECT_DOUBLE_EQ(*usage, 2.0);
}

// Writes through the statement a connection keeps: text goes in as text (the column decides
// its type, as through SOCI), a refused row is a constraint error that leaves the kept statement
// usable on the same connection, and a name the statement lacks is refused.
TEST_P(DbTest, KeptWritesStoreValuesAsSociDoes) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  const std::string sql =
      UpsertSQL("samples", {"host_id", "timestamp", "label"}, {"host_id", "timestamp"}, {"label"});
  auto put = [&](long long host, std::string_view label) {
    return Db().With([&](Session& s) -> Status {
      s.RunKept(sql, {{":host_id", host}, {":timestamp", 42}, {":label", label}});
      return Ok();
    });
  };
  auto label = [&](long long host) {
    return Db().With([&](Session& s) -> Result<std::string> {
      std::string out;
      soci::indicator ind = soci::i_ok;
      s.Sql() << "SELECT label FROM samples WHERE host_id = :h", soci::use(host, "h"),
          soci::into(out, ind);
      if (ind == soci::i_null) return Fail(Error("NULL"));
      return out;
    });
  };
  struct Case {
    long long host;
    std::string label;
  };
  for (const Case& c : {Case{1, "first"}, Case{1, "007"}, Case{2, "it's \"quoted\" ünïcode"},
                        Case{3, ""}, Case{4, "-12"}}) {
    ASSERT_TRUE(put(c.host, c.label)) << c.label;
    auto got = label(c.host);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.label);
  }
  EXPECT_EQ(*Count(), 4);

  auto dup = put(5, "007");  // the label index is unique
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrConstraint)) << dup.error().Message();
  ASSERT_TRUE(put(5, "008"));
  EXPECT_EQ(*label(5), "008");

  auto unknown = Db().With([&](Session& s) -> Status {
    s.RunKept(sql, {{":host_id", 6}, {":timestamp", 42}, {":label", "x"}, {":nope", 1}});
    return Ok();
  });
  EXPECT_FALSE(unknown);
  EXPECT_EQ(*Count(), 5);
}

TEST_P(DbTest, ConcurrentWritersNeverSeeLocks) {
  ASSERT_TRUE(AutoMigrate(Db(), SampleTable()));
  // A second handle stands for another process on the same database.
  auto other = Reopen();
  ASSERT_NE(other, nullptr);
  TimePoint base = std::chrono::system_clock::now();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      Database& target = w % 2 ? *other : Db();
      for (int i = 0; i < 40; ++i) {
        auto st = target.InTransaction([&](Session& s) -> Status {
          long long host = w;
          long long ts = StoredTime(base + std::chrono::seconds(i));
          s.Sql() << "INSERT INTO samples (host_id, \"timestamp\") VALUES (:h, :t)",
              soci::use(host, "h"), soci::use(ts, "t");
          return Ok();
        });
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*Count(), 240);
}

TEST_P(DbTest, InspectionOfMissingThings) {
  auto result = Db().With([](Session& s) -> Status {
    auto t = TableExists(s, "nothing_here");
    auto i = IndexExists(s, "idx_nothing");
    auto c = Columns(s, "nothing_here");
    EXPECT_TRUE(t && !*t);
    EXPECT_TRUE(i && !*i);
    EXPECT_TRUE(c && c->empty());
    return Ok();
  });
  EXPECT_TRUE(result);
}

KELDRA_DB_TEST_SUITE(DbTest);

TEST(DatabaseOpenTest, SQLiteRunsInWalModeWithForeignKeys) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"));
  ASSERT_TRUE(db) << db.error().Message();
  auto pragmas = (*db)->With([](Session& s) -> Result<std::pair<std::string, int>> {
    std::string mode;
    int fk = 0;
    s.Sql() << "PRAGMA journal_mode", soci::into(mode);
    s.Sql() << "PRAGMA foreign_keys", soci::into(fk);
    return std::pair{mode, fk};
  });
  ASSERT_TRUE(pragmas) << pragmas.error().Message();
  EXPECT_EQ(pragmas->first, "wal");
  EXPECT_EQ(pragmas->second, 1);
}

// The database holds password hashes: a new one and its -wal/-shm files are owner-only
// whatever the umask, while a file that exists keeps the mode its owner gave it.
TEST(DatabaseOpenTest, NewSQLiteFilesAreOwnerOnly) {
  testing::TempDir dir;
  const mode_t old_umask = ::umask(022);
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  {
    auto db = Database::OpenSQLite(dir.Join("stats.db"));
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO t (x) VALUES (1)"));
    EXPECT_EQ(mode(dir.Join("stats.db")), 0600u);
    EXPECT_EQ(mode(dir.Join("stats.db-wal")), 0600u);
    EXPECT_EQ(mode(dir.Join("stats.db-shm")), 0600u);
  }
  ASSERT_EQ(::close(::open(dir.Join("shared.db").c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  ASSERT_EQ(::chmod(dir.Join("shared.db").c_str(), 0640), 0);
  auto shared = Database::OpenSQLite(dir.Join("shared.db"));
  ::umask(old_umask);
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(mode(dir.Join("shared.db")), 0640u);
}

// Collection writes through the one writer connection; a read must not queue behind a write in
// progress (nor a write behind a long read), must see what was committed before it began and
// nothing uncommitted, and must not be able to write.
TEST(DatabaseOpenTest, SQLiteReadsRunBesideAWriteInProgress) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"));
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t (x) VALUES (1)"));
  auto count = [&] {
    return (*db)->Read([](Session& s) -> Result<int> {
      int n = 0;
      s.Sql() << "SELECT COUNT(*) FROM t", soci::into(n);
      return n;
    });
  };
  auto during = (*db)->InTransaction([&](Session& s) -> Result<int> {
    s.Sql() << "INSERT INTO t (x) VALUES (2)";
    // Read on another thread while this write holds the writer connection.
    Result<int> seen = Fail(Error("not run"));
    std::thread([&] { seen = count(); }).join();
    return seen;
  });
  ASSERT_TRUE(during) << during.error().Message();
  EXPECT_EQ(*during, 1) << "the read sees only what was committed";
  auto after = count();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, 2);
  auto write = (*db)->Read([](Session& s) { return s.Exec("INSERT INTO t (x) VALUES (3)"); });
  EXPECT_FALSE(write) << "a read connection refuses to write";

  // An in-memory database is one connection's own: reads share the writer.
  auto mem = Database::OpenSQLite(":memory:");
  ASSERT_TRUE(mem) << mem.error().Message();
  ASSERT_TRUE((*mem)->Exec("CREATE TABLE t (x INTEGER)"));
  auto read = (*mem)->Read([](Session& s) -> Result<int> {
    int n = -1;
    s.Sql() << "SELECT COUNT(*) FROM t", soci::into(n);
    return n;
  });
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, 0);
}

// Long reads go straight to SQLite through statements each connection keeps: every stored form
// of a value must read as it reads through a soci::row, a kept statement must run again with
// new values after a read stopped half-way or failed, and must follow a change of the table.
TEST(DatabaseOpenTest, KeptSQLiteStatementsReadLikeSociRows) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"), /*readers=*/1);
  ASSERT_TRUE(db) << db.error().Message();
  // The declared types our tables use. They decide how SOCI reads a column, storage classes how
  // SQLite hands it out: the rows store values given in other forms than the declared type.
  ASSERT_TRUE((*db)->Exec("CREATE TABLE v (k bigint, i bigint, r real, t text, b numeric)"));
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO v VALUES (1, 7, 2.5, 'x', 1), (2, NULL, NULL, NULL, NULL), "
                  "(3, '12', '0.25', 42, '1'), (4, 2.0, 3, 1.5, 'false'), "
                  "(5, 9007199254740993, -0.0, '', 0.0)"));
  struct Seen {
    std::optional<long long> i;
    std::optional<double> r;
    std::optional<std::string> t;
    std::optional<long long> b;
    bool null_i;
    bool operator==(const Seen&) const = default;
  };
  auto read = [](const auto& row) {
    return Seen{OptInt(row, 1, "i"), OptReal(row, 2, "r"), OptText(row, 3, "t"),
                OptInt(row, 4, "b"), IsNull(row, 1)};
  };
  const std::string sql = "SELECT k, i, r, t, b FROM v WHERE k >= :from ORDER BY k";
  auto by_soci = (*db)->Read([&](Session& s) -> Result<std::vector<Seen>> {
    std::vector<Seen> out;
    long long from = 1;
    soci::rowset<soci::row> rows = (s.Sql().prepare << sql, soci::use(from, "from"));
    for (const soci::row& r : rows) out.push_back(read(r));
    return out;
  });
  ASSERT_TRUE(by_soci) << by_soci.error().Message();
  auto kept = [&](long long from, int stop_after) {
    return (*db)->Read([&](Session& s) -> Result<std::vector<Seen>> {
      std::vector<Seen> out;
      SQLiteQuery q = s.Query(sql);
      q.Bind(":from", from);
      while (static_cast<int>(out.size()) < stop_after && q.Next()) out.push_back(read(q.Row()));
      return out;
    });
  };
  auto direct = kept(1, 100);
  ASSERT_TRUE(direct) << direct.error().Message();
  ASSERT_EQ(direct->size(), by_soci->size());
  for (std::size_t k = 0; k < direct->size(); ++k) {
    const Seen &got = (*direct)[k], &want = (*by_soci)[k];
    SCOPED_TRACE("row " + std::to_string(k + 1));
    EXPECT_EQ(got.i, want.i);
    EXPECT_EQ(got.r, want.r);
    EXPECT_EQ(got.t, want.t);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.null_i, want.null_i);
  }

  // Stopped after one row, then run again on the same connection with another value.
  ASSERT_TRUE(kept(1, 1));
  auto again = kept(4, 100);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0], (*by_soci)[3]);

  // A value that cannot be read fails the read, and the statement still serves the next one.
  ASSERT_TRUE((*db)->Exec("INSERT INTO v VALUES (6, 'seven', 0, '', 0)"));
  auto bad = kept(6, 100);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrDatabase));
  EXPECT_NE(bad.error().Message().find("column i"), std::string::npos) << bad.error().Message();
  ASSERT_TRUE((*db)->Exec("DELETE FROM v WHERE k = 6"));

  // The table changes under the kept statement: it is prepared again, not run against the old.
  ASSERT_TRUE((*db)->Exec("ALTER TABLE v ADD COLUMN extra TEXT"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO v (k, i) VALUES (0, 5)"));
  auto changed = (*db)->Read([&](Session& s) -> Result<long long> {
    SQLiteQuery q = s.Query("SELECT COUNT(*) FROM v WHERE k >= :from");
    q.Bind(":from", 0);
    if (!q.Next()) return Fail(Error("no row"));
    return OptInt(q.Row(), 0, "count").value_or(-1);
  });
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 6);

  auto unknown = (*db)->Read([&](Session& s) -> Status {
    SQLiteQuery q = s.Query(sql);
    q.Bind(":nope", 1);
    return Ok();
  });
  EXPECT_FALSE(unknown) << "a value for a parameter the statement lacks is refused";
}

// A read that keeps its connection from one page to the next takes one connection for all of
// them, and gives it back when told to.
TEST(DatabaseOpenTest, HeldSQLiteReadKeepsOneConnection) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"), /*readers=*/2);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x bigint)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t (x) VALUES (1), (2), (3)"));
  HeldSession held;
  for (long long page = 1; page <= 3; ++page) {
    auto x = (*db)->Read(held, [&](Session& s) -> Result<long long> {
      SQLiteQuery q = s.Query("SELECT x FROM t WHERE x = :x");
      q.Bind(":x", page);
      if (!q.Next()) return Fail(Error("no row"));
      return OptInt(q.Row(), 0, "x").value_or(0);
    });
    ASSERT_TRUE(x) << x.error().Message();
    EXPECT_EQ(*x, page);
    EXPECT_TRUE(held.Holding());
    PoolStats readers = (*db)->ReaderStats();
    EXPECT_EQ(readers.open, 1);
    EXPECT_EQ(readers.idle, 0) << "held between pages";
  }
  // A failed page keeps the connection: it did not break.
  auto bad = (*db)->Read(held, [](Session& s) { return s.Exec("SELECT * FROM missing"); });
  EXPECT_FALSE(bad);
  EXPECT_TRUE(held.Holding());
  held.Release();
  EXPECT_FALSE(held.Holding());
  EXPECT_EQ((*db)->ReaderStats().idle, 1);
  EXPECT_EQ((*db)->ReaderStats().opened, 1);
}

// Callers that wait for a connection are served in the order they came, each once the one before
// it gives the connection back; a caller that comes later never takes it ahead of them.
TEST(DatabaseOpenTest, CallersWaitingForAConnectionAreServedInTheOrderTheyCame) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"), /*readers=*/1);
  ASSERT_TRUE(db) << db.error().Message();
  HeldSession held;
  ASSERT_TRUE((*db)->Read(held, [](Session& s) { return s.Exec("SELECT 1"); }));
  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> served;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto st = (*db)->Read([&](Session&) -> Status {
        std::lock_guard lock(mu);
        served.push_back(i);
        return Ok();
      });
      EXPECT_TRUE(st) << st.error().Message();
    });
    // The next caller comes only once this one waits.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((*db)->ReaderStats().waiting < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ((*db)->ReaderStats().waiting, i + 1);
  }
  held.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  PoolStats readers = (*db)->ReaderStats();
  EXPECT_EQ(readers.waiting, 0);
  EXPECT_EQ(readers.opened, 1) << "handed from one caller to the next";
}

// A burst of reads opens several read connections; once it is over they are closed again while
// only writes come (collection writes every cycle), all but the one kept for the next read.
TEST(DatabaseOpenTest, SQLiteReadersOfABurstCloseWhileOnlyWritesCome) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("stats.db"), /*readers=*/3);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x bigint)"));
  {
    HeldSession a, b, c;
    for (HeldSession* held : {&a, &b, &c}) {
      ASSERT_TRUE((*db)->Read(*held, [](Session& s) { return s.Exec("SELECT COUNT(*) FROM t"); }));
    }
    EXPECT_EQ((*db)->ReaderStats().open, 3);
  }
  EXPECT_EQ((*db)->ReaderStats().idle, 3);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*db)->ReaderStats().open > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE((*db)->Exec("INSERT INTO t (x) VALUES (1)"));
  }
  EXPECT_EQ((*db)->ReaderStats().open, 1);
  EXPECT_EQ((*db)->ReaderStats().idle, 1);
}

// A database that takes no more pages fails its write "full", which a request is answered as an
// outage to wait out; a mistake in a statement is a failure of its own and notes nothing.
TEST(DatabaseOpenTest, AFullSQLiteDatabaseIsNotedAsTakingNoWrites) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("full.db"));
  ASSERT_TRUE(db) << db.error().Message();
  (void)overload::TakeStoreUnavailable();
  EXPECT_FALSE((*db)->Exec("SELECT * FROM no_such_table"));
  EXPECT_FALSE(overload::TakeStoreUnavailable());

  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x blob)"));
  ASSERT_TRUE((*db)->With([](Session& s) -> Status {
    long long pages = 0;
    s.Sql() << "PRAGMA page_count", soci::into(pages);
    s.Sql() << "PRAGMA max_page_count = " + std::to_string(pages + 1);
    return Ok();
  }));
  auto st = (*db)->Exec("INSERT INTO t (x) VALUES (zeroblob(1000000))");
  ASSERT_FALSE(st);
  auto noted = overload::TakeStoreUnavailable();
  ASSERT_TRUE(noted) << st.error().Message();
  EXPECT_EQ(noted->reason, "The database's disk is full; try again once it has room");

  // The node's health hears of it, and a read does not end it: only a write that goes through.
  auto fault = RecentStoreFault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, StoreFaultKind::kFull);
  ASSERT_TRUE((*db)->Exec("SELECT count(*) FROM t"));
  EXPECT_TRUE(RecentStoreFault());
  ASSERT_TRUE((*db)->Exec("PRAGMA max_page_count = 100000"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t (x) VALUES (zeroblob(1000000))"));
  EXPECT_FALSE(RecentStoreFault());
}

TEST(DatabaseOpenTest, SQLiteFileInMissingDirectoryFails) {
  testing::TempDir dir;
  auto db = Database::OpenSQLite(dir.Join("no/such/dir/stats.db"));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Is(kErrDatabase));
}

// PostgreSQL's pool and its kept statements, against the test server.
class PostgresPoolTest : public testing::DatabaseTest {
 protected:
  std::unique_ptr<Database> Open(PoolLimits limits) {
    auto db = Database::OpenPostgres(Target(), limits);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  static long long BackendPid(Session& s) {
    long long pid = 0;
    s.Sql() << "SELECT pg_backend_pid()", soci::into(pid);
    return pid;
  }
};

// Concurrent readers grow the pool past the connections it keeps idle, without a connection
// per read, and the quiet after them shrinks it again.
TEST_P(PostgresPoolTest, GrowsUnderConcurrentReadsAndShrinksWhenIdle) {
  if (!IsPostgres()) GTEST_SKIP() << "PostgreSQL's pool";
  // The surplus waits long enough that a reader the scheduler holds back on a loaded machine does
  // not see its neighbours' connections closed mid-burst.
  auto db = Open({.max_open = 4, .max_idle = 1, .surplus_idle = 2s});
  ASSERT_TRUE(db);
  auto reads = [&](int readers, int rounds) {
    std::vector<std::thread> threads;
    std::atomic<int> inside = 0;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&] {
        for (int r = 0; r < rounds; ++r) {
          auto st = db->Read([&](Session&) -> Status {
            // Every reader holds its connection until all of them hold one.
            if (r == 0) {
              ++inside;
              while (inside.load() < readers) std::this_thread::yield();
            }
            return Ok();
          });
          EXPECT_TRUE(st) << st.error().Message();
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  reads(3, 20);
  PoolStats busy = db->WriterStats();
  EXPECT_EQ(busy.open, 3);
  EXPECT_EQ(busy.idle, 3) << "kept for the next readers";
  EXPECT_EQ(busy.opened, 3) << "one connection per concurrent reader, not per read";

  // Idle: the surplus goes with the next use of the pool once it has waited long enough.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (db->WriterStats().open > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(db->Exec("SELECT 1"));
  }
  EXPECT_EQ(db->WriterStats().open, 1);
  EXPECT_EQ(db->WriterStats().opened, 3);
}

// The pages of one read run on one connection, with its statement prepared once; a connection
// that broke under a held read is given back and the next page gets a new one.
TEST_P(PostgresPoolTest, HeldReadKeepsOneConnectionAndItsStatements) {
  if (!IsPostgres()) GTEST_SKIP() << "PostgreSQL's kept statements";
  auto db = Open({.max_open = 4, .max_idle = 2});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x bigint)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (x) SELECT generate_series(1, 10)"));
  HeldSession held;
  long long pid = 0;
  const std::string sql = "SELECT x FROM t WHERE x >= :from ORDER BY x LIMIT 3";
  for (long long from = 1; from <= 10; from += 3) {
    auto page = db->Read(held, [&](Session& s) -> Result<std::vector<long long>> {
      long long now = BackendPid(s);
      if (pid != 0 && now != pid) return Fail(Error("another connection"));
      pid = now;
      std::vector<long long> out;
      PostgresQuery q = s.PgQuery(sql);
      q.Bind(":from", from);
      while (q.Next()) out.push_back(OptInt(q.Row(), 0, "x").value_or(0));
      return out;
    });
    ASSERT_TRUE(page) << page.error().Message();
    ASSERT_FALSE(page->empty());
    EXPECT_EQ(page->front(), from);
  }
  auto kept = db->Read(held, [](Session& s) -> Result<int> {
    int n = 0;
    s.Sql() << "SELECT COUNT(*) FROM pg_prepared_statements WHERE name LIKE 'keldra_kept_%'",
        soci::into(n);
    return n;
  });
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, 1) << "one text, prepared once on this connection";

  // The server ends the held connection: that page fails, the next one reads on a new one.
  ASSERT_TRUE(db->With([&](Session& s) -> Status {
    s.Sql() << "SELECT pg_terminate_backend(:pid)", soci::use(pid, "pid");
    return Ok();
  }));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int alive = 1; alive > 0 && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(db->With([&](Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = :pid", soci::use(pid, "pid"),
          soci::into(alive);
      return Ok();
    }));
  }
  auto ended = db->Read(held, [&](Session& s) -> Status {
    PostgresQuery q = s.PgQuery(sql);
    q.Bind(":from", 1);
    (void)q.Next();
    return Ok();
  });
  EXPECT_FALSE(ended);
  EXPECT_FALSE(held.Holding());
  // A request that failed so is answered as an outage to wait out, not as a server error.
  auto noted = overload::TakeStoreUnavailable();
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->reason, "The database cannot be reached right now; try again shortly");
  EXPECT_GT(noted->retry_after.count(), 0);
  auto after = db->Read(held, [&](Session& s) -> Result<long long> {
    PostgresQuery q = s.PgQuery(sql);
    q.Bind(":from", 4);
    if (!q.Next()) return Fail(Error("no row"));
    return OptInt(q.Row(), 0, "x").value_or(0);
  });
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, 4);
}

// Every type our tables use, and others an older database may hold, read through a kept
// statement as through a soci::row: in binary where every column's type allows, else as text.
TEST_P(PostgresPoolTest, KeptStatementsReadLikeSociRows) {
  if (!IsPostgres()) GTEST_SKIP() << "PostgreSQL's kept statements";
  auto db = Open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Exec("CREATE TABLE v (k bigint, i bigint, r double precision, t text, b boolean, "
               "s smallint, n integer, f real, d numeric)"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO v VALUES (1, 7, 2.5, 'x', true, 3, -4, 0.5, 1.5), "
               "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
               "(3, -9007199254740993, -0.0, '42', false, -32768, 2147483647, 1e30, 12345678901),"
               "(4, 0, 1e-300, '', true, 0, 0, -2.25, -0.5)"));
  struct Seen {
    std::vector<std::optional<long long>> ints;
    std::vector<std::optional<double>> reals;
    std::vector<std::optional<std::string>> texts;
    bool operator==(const Seen&) const = default;
  };
  // Which reads each column takes (k, i, r, t, b, s, n, f, d): every one a reader of our records
  // makes of such a column.
  enum : unsigned { kI = 1, kR = 2, kT = 4 };
  const unsigned reads[] = {kI,           kI | kR | kT, kI | kR, kT,     kI,
                            kI | kR | kT, kI | kR | kT, kI | kR, kI | kR};
  auto read = [&](const auto& row, std::size_t columns) {
    Seen out;
    for (std::size_t c = 0; c < columns; ++c) {
      out.ints.push_back(reads[c] & kI ? OptInt(row, c, "c") : std::nullopt);
      out.reals.push_back(reads[c] & kR ? OptReal(row, c, "c") : std::nullopt);
      out.texts.push_back(reads[c] & kT ? OptText(row, c, "c") : std::nullopt);
    }
    return out;
  };
  for (const std::string select :
       {"SELECT k, i, r, t, b, s, n, f FROM v", "SELECT k, i, r, t, b, s, n, f, d FROM v"}) {
    SCOPED_TRACE(select);
    const std::string sql = select + " WHERE k >= :from ORDER BY k";
    const std::size_t columns = select.ends_with("d FROM v") ? 9 : 8;
    auto by_soci = db->Read([&](Session& s) -> Result<std::vector<Seen>> {
      std::vector<Seen> out;
      long long from = 1;
      soci::rowset<soci::row> rows = (s.Sql().prepare << sql, soci::use(from, "from"));
      for (const soci::row& r : rows) out.push_back(read(r, columns));
      return out;
    });
    ASSERT_TRUE(by_soci) << by_soci.error().Message();
    for (int run = 0; run < 2; ++run) {
      auto kept = db->Read([&](Session& s) -> Result<std::vector<Seen>> {
        std::vector<Seen> out;
        PostgresQuery q = s.PgQuery(sql);
        q.Bind(":from", 1);
        while (q.Next()) out.push_back(read(q.Row(), columns));
        return out;
      });
      ASSERT_TRUE(kept) << kept.error().Message();
      ASSERT_EQ(kept->size(), by_soci->size());
      for (std::size_t k = 0; k < kept->size(); ++k) {
        SCOPED_TRACE("row " + std::to_string(k + 1));
        EXPECT_EQ((*kept)[k].ints, (*by_soci)[k].ints);
        EXPECT_EQ((*kept)[k].reals, (*by_soci)[k].reals);
        EXPECT_EQ((*kept)[k].texts, (*by_soci)[k].texts);
      }
    }
  }
  auto unknown = db->Read([&](Session& s) -> Status {
    PostgresQuery q = s.PgQuery("SELECT k FROM v WHERE k = :k");
    q.Bind(":nope", 1);
    return Ok();
  });
  EXPECT_FALSE(unknown) << "a value for a parameter the statement lacks is refused";
}

// A page sent ahead is taken by the next run of the same statement and values, and dropped
// (after the database finished it) by anything else: another run, a statement through SOCI, or
// the connection going back to the pool. The statement counts its runs in a sequence, so that a
// run taken shows as one run.
TEST_P(PostgresPoolTest, PageSentAheadIsTakenOnceOrDropped) {
  if (!IsPostgres()) GTEST_SKIP() << "PostgreSQL's kept statements";
  auto db = Open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x bigint)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (x) SELECT generate_series(1, 10)"));
  ASSERT_TRUE(db->Exec("CREATE SEQUENCE runs"));
  const std::string sql = "SELECT x, nextval('runs') FROM t WHERE x >= :from ORDER BY x LIMIT 2";
  auto page = [&](Session& s, long long from) {
    std::vector<long long> out;
    PostgresQuery q = s.PgQuery(sql);
    q.Bind(":from", from);
    while (q.Next()) out.push_back(OptInt(q.Row(), 0, "x").value_or(0));
    return out;
  };
  auto ahead = [&](Session& s, long long from) {
    PostgresQuery q = s.PgQuery(sql);
    q.Bind(":from", from);
    q.SendAhead();
  };
  auto runs = [&](Session& s) {
    long long n = 0;
    s.Sql() << "SELECT last_value FROM runs", soci::into(n);
    return n;
  };
  using Pages = std::vector<long long>;
  HeldSession held;
  auto st = db->Read(held, [&](Session& s) -> Status {
    EXPECT_EQ(page(s, 1), (Pages{1, 2}));
    ahead(s, 3);
    EXPECT_EQ(page(s, 3), (Pages{3, 4})) << "taken";
    EXPECT_EQ(runs(s), 4) << "two runs of two rows: the page sent ahead ran once";
    ahead(s, 5);
    EXPECT_EQ(page(s, 7), (Pages{7, 8})) << "other values: dropped, then run anew";
    ahead(s, 9);
    EXPECT_EQ(runs(s), 10) << "a statement through SOCI waits for the page ahead, then runs";
    EXPECT_EQ(page(s, 9), (Pages{9, 10})) << "the page dropped is run again";
    ahead(s, 1);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  held.Release();  // with the last page still ahead
  auto next = db->Read([&](Session& s) -> Result<Pages> { return page(s, 5); });
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, (Pages{5, 6}));
}

KELDRA_DB_TEST_SUITE(PostgresPoolTest);

}  // namespace
}  // namespace keldra::db
