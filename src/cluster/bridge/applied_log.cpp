/*
 * Keeps a table of remote log entries already applied, keyed by origin cluster and origin index.
 * Looking up and marking both cut their input into parts of at most kRowsPerStatement and run one
 * generated statement per part, through IndexSetPart and MarkPart. Pruning deletes rows by their
 * applied time, after which the lookup no longer reports those entries. The context is checked
 * once on entry, not between parts, so a cancellation during a long batch does not stop the
 * remaining parts.
 */
#include "cluster/bridge/applied_log.h"

#include <algorithm>

#include "lib/db/row.h"
#include "lib/db/time.h"

namespace keldra::cluster::bridge {

namespace {
// Bound values per statement stay well below what either database accepts, whatever a batch
// holds.
constexpr std::size_t kRowsPerStatement = 300;
}  // namespace

Result<std::set<std::uint64_t>> IndexSetPart(db::Database& db, const std::string& origin_cluster_id,
                                             const std::vector<std::uint64_t>& indexes);
Status MarkPart(db::Database& db, const std::vector<AppliedRemoteLog>& rows);

db::Table AppliedRemoteLogTable() {
  using db::ColumnType;
  return db::Table{
      .name = "applied_remote_log",
      .columns =
          {
              {.name = "origin_cluster_id", .type = ColumnType::kText, .not_null = true},
              {.name = "origin_index", .type = ColumnType::kInteger, .not_null = true},
              {.name = "origin_node_id", .type = ColumnType::kText},
              {.name = "applied_at", .type = ColumnType::kTime},
          },
      .primary_key = {"origin_cluster_id", "origin_index"},
      .indexes = {{.name = "idx_applied_remote_log_applied_at", .columns = {"applied_at"}}},
  };
}

Status AutoMigrate(db::Database& db) { return db::AutoMigrate(db, AppliedRemoteLogTable()); }

Result<std::set<std::uint64_t>> AppliedIndexSet(const Context& ctx, db::Database& db,
                                                const std::string& origin_cluster_id,
                                                const std::vector<std::uint64_t>& indexes) {
  std::set<std::uint64_t> found;
  if (indexes.empty()) return found;
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  for (std::size_t from = 0; from < indexes.size(); from += kRowsPerStatement) {
    // The end is clamped to the size, so the last part may be short: 700 indexes give parts of
    // 300, 300 and 100.
    std::vector<std::uint64_t> part(
        indexes.begin() + static_cast<long>(from),
        indexes.begin() + static_cast<long>(std::min(indexes.size(), from + kRowsPerStatement)));
    auto got = IndexSetPart(db, origin_cluster_id, part);
    if (!got) return Fail(got.error());
    // The merge moves set nodes instead of copying them, and an index found by two parts because
    // the input repeated it stays a single member.
    found.merge(*got);
  }
  return found;
}

Result<std::set<std::uint64_t>> IndexSetPart(db::Database& db, const std::string& origin_cluster_id,
                                             const std::vector<std::uint64_t>& indexes) {
  std::set<std::uint64_t> found;
  return db.Read([&](db::Session& s) -> Result<std::set<std::uint64_t>> {
    // Placeholders are numbered by position; values are bound, never written into the text.
    std::string sql =
        "SELECT origin_index FROM applied_remote_log WHERE origin_cluster_id = :c AND "
        "origin_index IN (";
    std::vector<long long> values;
    values.reserve(indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      // Only generated names enter the text: three indexes give ":i0, :i1, :i2". The binding loop
      // below must build the same names.
      sql += (i ? ", :i" : ":i") + std::to_string(i);
      values.push_back(static_cast<long long>(indexes[i]));
    }
    sql += ")";
    std::string cluster = origin_cluster_id;
    soci::statement st(s.Sql());
    st.exchange(soci::use(cluster, "c"));
    // SOCI keeps references to bound variables until execution, so values is filled completely
    // before binding and must not grow or go out of scope afterwards.
    for (std::size_t i = 0; i < values.size(); ++i) {
      st.exchange(soci::use(values[i], "i" + std::to_string(i)));
    }
    long long idx = 0;
    st.exchange(soci::into(idx));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    // execute(true) already fetches the first row into idx, hence the do-while: calling fetch
    // first would lose that row. With no match it returns false and the set stays empty.
    if (st.execute(true)) {
      do {
        found.insert(static_cast<std::uint64_t>(idx));
      } while (st.fetch());
    }
    return found;
  });
}

Status MarkAppliedBatch(const Context& ctx, db::Database& db,
                        const std::vector<AppliedRemoteLog>& all) {
  if (all.empty()) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  for (std::size_t from = 0; from < all.size(); from += kRowsPerStatement) {
    std::vector<AppliedRemoteLog> part(
        all.begin() + static_cast<long>(from),
        all.begin() + static_cast<long>(std::min(all.size(), from + kRowsPerStatement)));
    // Stops at the first failing part, and later ones are not tried. Passing the whole batch again
    // is harmless, since rows already present are skipped.
    if (auto st = MarkPart(db, part); !st) return st;
  }
  return Ok();
}

Status MarkPart(db::Database& db, const std::vector<AppliedRemoteLog>& rows) {
  return db.With([&](db::Session& s) -> Status {
    std::string sql =
        "INSERT INTO applied_remote_log (origin_cluster_id, origin_index, origin_node_id, "
        "applied_at) VALUES ";
    std::vector<std::string> clusters, nodes;
    std::vector<long long> indexes;
    clusters.reserve(rows.size());
    nodes.reserve(rows.size());
    indexes.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string n = std::to_string(i);
      // Each row takes three names of its own and all rows share :at, so a full part of 300 rows
      // uses 901 names. Row 1 adds ", (:c1, :x1, :n1, :at)".
      sql += (i ? ", (:c" : "(:c") + n + ", :x" + n + ", :n" + n + ", :at)";
      clusters.push_back(rows[i].OriginClusterID);
      nodes.push_back(rows[i].OriginNodeID);
      indexes.push_back(static_cast<long long>(rows[i].OriginIndex));
    }
    // Covers rows left by an earlier call as well as duplicates within this batch; the first row's
    // node and time are kept.
    sql += " ON CONFLICT (origin_cluster_id, origin_index) DO NOTHING";
    long long at = db::StoredTime(std::chrono::system_clock::now());
    soci::statement st(s.Sql());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string n = std::to_string(i);
      st.exchange(soci::use(clusters[i], "c" + n));
      st.exchange(soci::use(indexes[i], "x" + n));
      st.exchange(soci::use(nodes[i], "n" + n));
    }
    st.exchange(soci::use(at, "at"));
    s.Run(st, sql);
    return Ok();
  });
}

Status PruneAppliedBefore(const Context& ctx, db::Database& db,
                          std::chrono::system_clock::time_point before) {
  if (auto st = ctx.Err(); !st) return st;
  return db.With([&](db::Session& s) -> Status {
    long long cut = db::StoredTime(before);
    // The comparison is strict, so a row applied exactly at the cut stays.
    s.Sql() << "DELETE FROM applied_remote_log WHERE applied_at < :t", soci::use(cut, "t");
    return Ok();
  });
}

}  // namespace keldra::cluster::bridge
