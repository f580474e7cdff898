/*
 * Keeps icons in the app_icon_cache table and declares that table's layout. Load returns a row
 * together with its expiry and leaves it to the caller to judge freshness; Save upserts by key and
 * then, in the same session, has Bound evict rows if the cache has outgrown its limits. Both
 * swallow database errors, so a failing database looks like an empty cache. DeleteExpiredIcons is
 * a separate sweep that needs no store object.
 */
#include <soci/soci.h>

#include "lib/crypto/base64.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "platform/appicons/appicons.h"

namespace keldra::platform::appicons {

namespace {

// The image is kept as base64 text: one column type that both dialects bind alike, where raw
// bytes would need each driver's own binary escaping.
class DBStore final : public Store {
 public:
  DBStore(db::Database& db, const Clock& clock, StoreLimits limits)
      : db_(db), clock_(clock), limits_(limits) {}

  std::optional<std::pair<Icon, db::TimePoint>> Load(const Context& ctx,
                                                     const std::string& key) override {
    if (!ctx.Err()) return std::nullopt;
    std::optional<std::pair<Icon, db::TimePoint>> out;
    auto st = db_.With([&](db::Session& s) -> Status {
      soci::row row;
      s.Sql() << "SELECT data, content_type, ok, expires_at FROM app_icon_cache WHERE key = :k",
          soci::into(row), soci::use(key, "k");
      // A missing row is no error: out stays empty and the caller sees a miss.
      if (!s.Sql().got_data()) return Ok();
      auto bytes = crypto::Base64Decode(db::OptText(row, 0, "data").value_or(""));
      // Text that does not decode counts as a miss too, so the icon is fetched again and the row
      // overwritten.
      if (!bytes) return Ok();
      out = std::pair{Icon{.data = std::move(*bytes),
                           .content_type = db::OptText(row, 1, "content_type").value_or(""),
                           .ok = db::OptInt(row, 2, "ok").value_or(0) != 0},
                      db::FromStoredTime(db::OptInt(row, 3, "expires_at").value_or(0))};
      return Ok();
    });
    if (!st) return std::nullopt;
    return out;
  }

  void Save(const Context& ctx, const std::string& key, const Icon& icon,
            db::TimePoint expires) override {
    if (!ctx.Err()) return;
    // Built once, on the first save. The bind names below must match these column names.
    static const std::string sql =
        db::UpsertSQL(kTable, {"key", "data", "content_type", "ok", "expires_at", "updated_at"},
                      {"key"}, {"data", "content_type", "ok", "expires_at", "updated_at"});
    (void)db_.With([&](db::Session& s) -> Status {
      std::string data = crypto::Base64Encode(icon.data);
      long long ok = icon.ok ? 1 : 0;
      long long exp = db::StoredTime(expires), now = db::StoredTime(clock_.Now());
      s.Sql() << sql, soci::use(key, "key"), soci::use(data, "data"),
          soci::use(icon.content_type, "content_type"), soci::use(ok, "ok"),
          soci::use(exp, "expires_at"), soci::use(now, "updated_at");
      // Runs on every save, after the write, so the measured size includes the new row.
      Bound(s, key, now);
      return Ok();
    });
  }

 private:
  struct Size {
    long long rows = 0, bytes = 0;
  };

  // Counts the stored text, not the image: base64 turns 3000 bytes into 4000 characters. The outer
  // COALESCE covers an empty table, where SUM is null.
  static Size Measure(db::Session& s) {
    Size out;
    s.Sql() << "SELECT COUNT(*), COALESCE(SUM(LENGTH(key) + COALESCE(LENGTH(data), 0)), 0) "
               "FROM app_icon_cache",
        soci::into(out.rows), soci::into(out.bytes);
    return out;
  }

  // Strictly more than the share counts as over: with max_rows at 1000 and a share of 0.9, 900
  // rows fit and 901 do not.
  bool Over(const Size& size, double share) const {
    return size.rows > static_cast<long long>(static_cast<double>(limits_.max_rows) * share) ||
           size.bytes > static_cast<long long>(static_cast<double>(limits_.max_bytes) * share);
  }

  // Keeps the cache within its limits: the row just written stays, expired rows go first, then
  // the least recently written until a tenth of the room is free, so that a cache at its limit
  // does not evict on every save.
  void Bound(db::Session& s, const std::string& kept, long long now) const {
    Size size = Measure(s);
    if (!Over(size, 1.0)) return;
    s.Sql() << "DELETE FROM app_icon_cache WHERE expires_at < :now AND key <> :kept",
        soci::use(now, "now"), soci::use(kept, "kept");
    size = Measure(s);
    // Removing expired rows may already have freed the tenth; otherwise eviction goes on down to
    // it. With max_rows at 1000, 1001 small rows and none expired, the 101 oldest go.
    if (!Over(size, 0.9)) return;
    std::vector<std::string> doomed;
    {
      // Read to the end before anything is deleted.
      soci::rowset<soci::row> oldest =
          (s.Sql().prepare << "SELECT key, LENGTH(key) + COALESCE(LENGTH(data), 0) AS size FROM "
                              "app_icon_cache WHERE key <> :kept ORDER BY updated_at, key",
           soci::use(kept, "kept"));
      for (const soci::row& row : oldest) {
        // The size is reduced in memory as rows are picked, sparing a new measurement for each. If
        // the kept row alone is over the share, all the others are picked.
        if (!Over(size, 0.9)) continue;
        doomed.push_back(db::OptText(row, 0, "key").value_or(""));
        size.rows -= 1;
        size.bytes -= db::OptInt(row, 1, "size").value_or(0);
      }
    }
    // Bound by reference, so each assignment in the loop supplies the key for the next run of the
    // one prepared statement.
    std::string key;
    soci::statement erase =
        (s.Sql().prepare << "DELETE FROM app_icon_cache WHERE key = :k", soci::use(key, "k"));
    for (std::string& k : doomed) {
      key = std::move(k);
      erase.execute(true);
    }
  }

  db::Database& db_;
  const Clock& clock_;
  const StoreLimits limits_;
};

}  // namespace

// Returns how many rows were deleted. A table that does not exist yet counts as 0 rather than as a
// failure.
Result<long long> DeleteExpiredIcons(db::Database& db, db::TimePoint now) {
  return db.With([&](db::Session& s) -> Result<long long> {
    auto exists = db::TableExists(s, "app_icon_cache");
    if (!exists) return Fail(exists.error());
    if (!*exists) return 0;
    long long at = db::StoredTime(now);
    // Prepared as a statement object because the affected row count is read from it after
    // execution.
    soci::statement st = (s.Sql().prepare << "DELETE FROM app_icon_cache WHERE expires_at < :now",
                          soci::use(at, "now"));
    st.execute(true);
    return st.get_affected_rows();
  });
}

db::Table IconCacheTable() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kTable),
      .columns = {{.name = "key", .type = ColumnType::kText, .not_null = true},
                  {.name = "data", .type = ColumnType::kText},
                  {.name = "content_type", .type = ColumnType::kText},
                  {.name = "ok", .type = ColumnType::kBool},
                  {.name = "expires_at", .type = ColumnType::kTime},
                  {.name = "updated_at", .type = ColumnType::kTime}},
      .primary_key = {"key"},
      .indexes = {{.name = "idx_app_icon_cache_expires_at", .columns = {"expires_at"}}}};
}

// The store keeps references to db and clock, so both must outlive it.
std::unique_ptr<Store> NewDBStore(db::Database& db, const Clock& clock, StoreLimits limits) {
  return std::make_unique<DBStore>(db, clock, limits);
}

}  // namespace keldra::platform::appicons
