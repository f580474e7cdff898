#include "cluster/raft/config_store.h"

#include <chrono>

#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::cluster::raft {

namespace {
constexpr std::string_view kTable = "cluster_config";
}  // namespace

keldra::Status UpsertClusterConfig(const Context& ctx, db::Database& db, const std::string& key,
                                   const std::string& value, db::TimePoint at) {
  if (auto st = ctx.Err(); !st) return st;
  static const std::string kUpsert =
      db::UpsertSQL(kTable, {"key", "value", "updated_at"}, {"key"}, {"value", "updated_at"});
  // Every replicated setting lands here: the statement stays prepared on the connection.
  return db.With([&](db::Session& s) -> keldra::Status {
    s.RunKept(kUpsert, {{":key", key}, {":value", value}, {":updated_at", db::StoredTime(at)}});
    return Ok();
  });
}

db::Table ClusterConfigTable() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTable),
      .columns =
          {
              {.name = "key", .type = ColumnType::kText, .not_null = true},
              {.name = "value", .type = ColumnType::kText},
              {.name = "updated_at", .type = ColumnType::kTime},
          },
      .primary_key = {"key"},
  };
}

Result<std::string> ClusterConfigStore::Get(const Context& ctx) const {
  return LookupClusterConfig(ctx, *db_, key_);
}

Result<std::string> LookupClusterConfig(const Context& ctx, db::Database& db,
                                        const std::string& key) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  // Read for every replicated entry on every node (whether this cluster is a federation hub)
  // and on every gateway pass: the statement stays prepared on the connection.
  static const std::string kSelect = R"(SELECT "value" FROM cluster_config WHERE "key" = :key)";
  return db.With([&](db::Session& s) -> Result<std::string> {
    auto first = [&](auto&& q) -> std::string {
      q.Bind(":key", std::string_view(key));
      // No row and a NULL value both read as the empty setting.
      if (!q.Next()) return std::string();
      return db::OptText(q.Row(), 0, "value").value_or(std::string());
    };
    if (s.IsPostgres()) return first(s.PgWrite(kSelect));
    return first(s.Query(kSelect));
  });
}

keldra::Status ClusterConfigStore::Set(const Context& ctx, std::string_view value) const {
  if (repl_ != nullptr && repl_->Enabled()) {
    // The applier writes the row on every node, this one included; writing here too would let
    // this node's row run ahead of (or diverge from) the log.
    return repl_->SubmitConfigSet(ctx, key_, value);
  }
  return UpsertClusterConfig(ctx, *db_, key_, std::string(value), std::chrono::system_clock::now());
}

ClusterConfigStore NewClusterConfigStore(db::Database* db, Replicator* repl, std::string key) {
  return ClusterConfigStore(db, repl, std::move(key));
}

}  // namespace keldra::cluster::raft
