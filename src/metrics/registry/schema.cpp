/*
 * Brings metric tables from older layouts to their present keys and storage, with one path for
 * each dialect. SQLite tables are rebuilt through db::RebuildSQLite, while PostgreSQL tables are
 * altered in place, one transaction per table. Each step first inspects the table and passes over
 * one that is missing or already converted, which is what makes a repeated run harmless. The first
 * error stops the run, and a later run takes up the tables still to be done.
 */
#include <fmt/format.h>

#include "metrics/registry/schema.h"

#include "cluster/hosts/entities.h"
#include "lib/db/rebuild.h"
#include "lib/db/row.h"
#include "metrics/docker/schema.h"
#include "metrics/registry/registry.h"

namespace keldra::metrics::registry {

namespace {

using db::Quote;
using db::Session;

Result<bool> Exists(Session& s, std::string_view table) { return db::TableExists(s, table); }

// A row without a host was collected by this machine, which is host 1.
std::string HostOrLocal(const db::ColumnInfo& c) {
  // Gives the SQL expression that a rebuild uses to fill a column: host_id becomes
  // COALESCE("host_id", 1), while any other column, such as timestamp, is just its quoted name.
  return c.name == "host_id" ? std::string("COALESCE(\"host_id\", 1)") : Quote(c.name);
}

Status SQLiteCompositePKs(Session& s) {
  if (auto st = docker::DropContainerForeignKey(s); !st) {
    return Fail(Wrap("drop docker_container_entities fk", st.error()));
  }
  for (const std::string& table : CompositeKeyTables()) {
    auto cols = db::Columns(s, table);
    if (!cols) return Fail(Wrap(fmt::format("inspect pk {}", table), cols.error()));
    // Counts the columns that belong to the primary key. A table keyed by id alone counts 1 and is
    // rebuilt; one keyed by host_id and timestamp counts 2 and is skipped. No columns at all means
    // that the table does not exist.
    int key_columns = 0;
    for (const auto& c : *cols) key_columns += c.pk > 0 ? 1 : 0;
    if (key_columns > 1 || cols->empty()) continue;
    // host_id is made NOT NULL even where the old table allowed NULL, which works because
    // HostOrLocal fills the gaps during the copy. Other columns keep their own setting.
    auto rebuilt = db::RebuildSQLite(
        s, table, *cols, {"host_id", "timestamp"},
        [](const db::ColumnInfo& c) { return c.name == "host_id" || c.not_null; }, HostOrLocal);
    if (!rebuilt) return Fail(Wrap(fmt::format("rebuild {}", table), rebuilt.error()));
  }
  return Ok();
}

Status PostgresCompositePK(Session& s, const std::string& table) {
  auto exists = Exists(s, table);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();  // its subsystem has not created it
  try {
    // An exception before the commit rolls everything back when tx is destroyed, so the table is
    // never left without its old key. Tables converted earlier in the run stay converted.
    soci::transaction tx(s.Sql());
    // Has to come first: SET NOT NULL fails while a NULL remains. It can also create duplicates,
    // when a row without a host has the same time as one of host 1, so the DELETE below must run
    // after it.
    s.Sql() << "UPDATE " + Quote(table) +
                   " SET host_id = " + std::to_string(cluster::hosts::kLocalHostID) +
                   " WHERE host_id IS NULL";
    std::string nullable;
    s.Sql() << "SELECT is_nullable FROM information_schema.columns WHERE table_schema = "
               "current_schema() AND table_name = :t AND column_name = 'host_id'",
        soci::use(table), soci::into(nullable);
    if (nullable == "YES") {
      s.Sql() << "ALTER TABLE " + Quote(table) + " ALTER COLUMN host_id SET NOT NULL";
    }
    std::string con_name;
    long long num_cols = 0;
    soci::indicator ind = soci::i_null;
    s.Sql() << "SELECT con.conname AS con_name, array_length(con.conkey, 1) AS num_cols "
               "FROM pg_constraint con JOIN pg_class rel ON rel.oid = con.conrelid "
               "JOIN pg_namespace nsp ON nsp.oid = rel.relnamespace "
               "WHERE rel.relname = :t AND nsp.nspname = current_schema() AND con.contype = 'p'",
        soci::use(table), soci::into(con_name, ind), soci::into(num_cols);
    // A table without a primary key yields no row, so has_key is false and the new key is added
    // with nothing to drop.
    bool has_key = s.Sql().got_data() && ind == soci::i_ok;
    if (has_key && num_cols >= 2) {
      // Commits rather than just returning, so that the host_id changes made above are kept even
      // when the key needs no work.
      tx.commit();
      return Ok();
    }
    if (has_key) {
      s.Sql() << "ALTER TABLE " + Quote(table) + " DROP CONSTRAINT " + Quote(con_name);
    }
    // Rows that now share host and time cannot all stay under the new key: keep the first, as the
    // SQLite form does, instead of failing every start from now on.
    s.Sql() << "DELETE FROM " + Quote(table) + " a USING " + Quote(table) +
                   " b WHERE a.host_id = b.host_id AND a.\"timestamp\" = b.\"timestamp\" AND "
                   "a.ctid > b.ctid";
    // Adding the key fails on any duplicate pair, for example two rows of host 1 with the same
    // timestamp, so the DELETE has to come before it.
    s.Sql() << "ALTER TABLE " + Quote(table) + " ADD PRIMARY KEY (host_id, \"timestamp\")";
    tx.commit();
    return Ok();
  } catch (const std::exception& e) {
    return Fail(db::TranslateException(e));
  }
}

Status PostgresCompositePKs(Session& s) {
  // PostgreSQL refuses to drop a primary key that a foreign key still depends on, so the
  // constraint goes before any table is touched.
  if (auto st = docker::DropContainerForeignKey(s); !st) {
    return Fail(Wrap("drop fk_docker_metrics_containers", st.error()));
  }
  for (const std::string& table : CompositeKeyTables()) {
    if (auto st = PostgresCompositePK(s, table); !st) {
      return Fail(Wrap(fmt::format("composite pk {}", table), st.error()));
    }
  }
  return Ok();
}

}  // namespace

const std::vector<std::string>& CompositeKeyTables() {
  // Copied from the registry once, on the first call, so the reference handed out stays valid for
  // the rest of the program.
  static const std::vector<std::string> tables = metrics::registry::LegacySingleKeyTables();
  return tables;
}

Status MigrateMetricCompositePKs(Session& s) {
  return s.IsPostgres() ? PostgresCompositePKs(s) : SQLiteCompositePKs(s);
}

Status ClusterMetricTables(Session& s, const std::vector<db::Table>& tables) {
  // Only SQLite distinguishes tables stored by rowid from tables stored in key order, so
  // PostgreSQL has nothing to convert.
  if (s.IsPostgres()) return Ok();
  for (const db::Table& table : tables) {
    if (!table.clustered) continue;
    auto clustered = db::IsClustered(s, table.name);
    if (!clustered) return Fail(clustered.error());
    if (*clustered) continue;
    auto cols = db::Columns(s, table.name);
    if (!cols) return Fail(Wrap(fmt::format("inspect {}", table.name), cols.error()));
    if (cols->empty()) continue;  // its kind has not created it
    // Every column keeps its declaration; the key columns can hold no NULL any more, so a row
    // without a host goes to host 1, as the composite-key migration does.
    auto rebuilt = db::RebuildSQLite(
        s, table.name, *cols, table.primary_key, [](const db::ColumnInfo& c) { return c.not_null; },
        HostOrLocal, /*clustered=*/true);
    if (!rebuilt) return Fail(Wrap(fmt::format("rebuild {}", table.name), rebuilt.error()));
    if (auto st = db::AutoMigrate(s, table); !st) return st;
  }
  return Ok();
}

}  // namespace keldra::metrics::registry
