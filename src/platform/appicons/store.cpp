#include <soci/soci.h>

#include "lib/crypto/base64.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "platform/appicons/appicons.h"

namespace keldra::platform::appicons {

namespace {

// The image is kept as base64 text: one column type that both dialects bind alike, where raw
// bytes would need each driver's own binary escaping.
class DBStore final : public Store {
 public:
  DBStore(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  std::optional<std::pair<Icon, db::TimePoint>> Load(const Context& ctx,
                                                     const std::string& key) override {
    if (!ctx.Err()) return std::nullopt;
    std::optional<std::pair<Icon, db::TimePoint>> out;
    auto st = db_.With([&](db::Session& s) -> Status {
      soci::row row;
      s.Sql() << "SELECT data, content_type, ok, expires_at FROM app_icon_cache WHERE key = :k",
          soci::into(row), soci::use(key, "k");
      if (!s.Sql().got_data()) return Ok();
      auto bytes = crypto::Base64Decode(db::OptText(row, 0, "data").value_or(""));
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
      return Ok();
    });
  }

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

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

std::unique_ptr<Store> NewDBStore(db::Database& db, const Clock& clock) {
  return std::make_unique<DBStore>(db, clock);
}

}  // namespace keldra::platform::appicons
