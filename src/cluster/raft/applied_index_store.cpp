/*
 * Keeps the state machine's progress in a single row, so that a restart knows which log entries
 * the database already reflects. Load and Store both turn away a finished context before touching
 * the database, and both work on the row with id 1.
 */
#include "cluster/raft/applied_index_store.h"

#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::cluster::raft {

db::Table RaftApplyStateTable() {
  using db::ColumnType;
  return db::Table{
      .name = "raft_apply_state",
      .columns =
          {
              {.name = "id", .type = ColumnType::kInteger, .not_null = true},
              {.name = "applied_index", .type = ColumnType::kInteger, .not_null = true},
              {.name = "updated_at", .type = ColumnType::kTime},
              {.name = "log_id", .type = ColumnType::kText},
          },
      .primary_key = {"id"},
  };
}

// A missing row gives a default Mark, not an error, and a NULL log_id becomes an empty string. The
// indicator is needed because soci throws on a NULL read without one.
Result<AppliedIndexStore::Mark> SQLAppliedIndexStore::Load(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db_->With([&](db::Session& s) -> Result<Mark> {
    long long index = 0;
    std::string log_id;
    soci::indicator log_ind = soci::i_null;
    soci::statement st =
        (s.Sql().prepare << "SELECT applied_index, log_id FROM raft_apply_state WHERE id = 1",
         soci::into(index), soci::into(log_id, log_ind));
    if (!st.execute(true)) return Mark{};
    return Mark{static_cast<std::uint64_t>(index), log_ind == soci::i_ok ? log_id : ""};
  });
}

keldra::Status SQLAppliedIndexStore::Store(const Context& ctx, const Mark& mark) {
  if (auto st = ctx.Err(); !st) return st;
  static const std::string kUpsert =
      db::UpsertSQL("raft_apply_state", {"id", "applied_index", "updated_at", "log_id"}, {"id"},
                    {"applied_index", "updated_at", "log_id"});
  return db_->With([&](db::Session& s) -> keldra::Status {
    // soci::use binds by reference, so the values sit in locals that live until the statement has
    // run.
    long long id = 1;
    long long index = static_cast<long long>(mark.index);
    long long at = db::StoredTime(clock_.Now());
    std::string log_id = mark.log_id;
    s.Sql() << kUpsert, soci::use(id, "id"), soci::use(index, "applied_index"),
        soci::use(at, "updated_at"), soci::use(log_id, "log_id");
    return Ok();
  });
}

}  // namespace keldra::cluster::raft
