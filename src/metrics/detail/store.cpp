#include "metrics/detail/store.h"

#include "lib/db/row.h"
#include "lib/db/sql.h"
#include "metrics/detail/entities.h"

namespace keldra::metrics::detail {
namespace {

constexpr std::size_t kMaxKindLength = 16;

}  // namespace

std::uint64_t FNV1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

Store::Store(db::Database* db, const Clock& clock) : db_(db), clock_(clock) {}

std::unique_ptr<Store> NewStore(db::Database* db, const Clock& clock) {
  return std::make_unique<Store>(db, clock);
}

Status Store::Save(const Context& ctx, std::uint64_t host_id, std::string_view kind,
                   std::string_view fingerprint, const nlohmann::ordered_json& value) {
  if (db_ == nullptr) return Ok();
  if (kind.empty() || kind.size() > kMaxKindLength) {
    return Failf("metric detail kind \"{}\" must have 1 to {} characters", std::string(kind),
                 kMaxKindLength);
  }
  std::string data;
  try {
    data = value.dump();
  } catch (const std::exception& e) {
    return Failf("encode {} detail of host {}: {}", kind, host_id, e.what());
  }
  const std::uint64_t hash = FNV1a64(fingerprint.empty() ? std::string_view(data) : fingerprint);
  const Clock::TimePoint now = clock_.Now();
  auto key = std::make_pair(host_id, std::string(kind));
  {
    std::lock_guard lock(mu_);
    auto it = written_.find(key);
    if (it != written_.end() && it->second.hash == hash && now - it->second.at < kRewriteAfter) {
      return Ok();
    }
  }
  if (auto err = ctx.Err(); !err) return err;

  static const std::string sql =
      db::UpsertSQL(kTableName, {"host_id", "kind", "data", "updated_at"}, {"host_id", "kind"},
                    {"data", "updated_at"});
  auto st = db_->With([&](db::Session& s) -> Status {
    long long host = static_cast<long long>(host_id);
    std::string kind_text = key.second;
    long long updated_at = db::StoredTime(now);
    s.Sql() << sql, soci::use(host, "host_id"), soci::use(kind_text, "kind"),
        soci::use(data, "data"), soci::use(updated_at, "updated_at");
    return Ok();
  });
  if (!st) return st;

  std::lock_guard lock(mu_);
  written_[std::move(key)] = GateEntry{hash, now};
  return Ok();
}

Result<std::optional<Document>> Store::LoadDocument(const Context& ctx, std::uint64_t host_id,
                                                    std::string_view kind) {
  if (db_ == nullptr) return std::optional<Document>();
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return db_->With([&](db::Session& s) -> Result<std::optional<Document>> {
    long long host = static_cast<long long>(host_id);
    std::string kind_text(kind);
    soci::row r;
    s.Sql() << "SELECT data, updated_at FROM " + std::string(kTableName) +
                   " WHERE host_id = :host_id AND kind = :kind",
        soci::use(host, "host_id"), soci::use(kind_text, "kind"), soci::into(r);
    if (!s.Sql().got_data()) return std::optional<Document>();
    return std::optional<Document>(
        Document{.data = db::Text(r, "data"), .updated_at = db::Time(r, "updated_at")});
  });
}

}  // namespace keldra::metrics::detail
