#include "connectors/registry/repository.h"

#include "lib/db/time.h"
#include "lib/record/row.h"

namespace keldra::connectors::registry {

namespace {

using db::Session;

class SqlRepository final : public Repository {
 public:
  SqlRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status DeleteByFingerprint(const Context& ctx, std::string_view fingerprint) override {
    if (auto st = ctx.Err(); !st) return st;
    std::string fp(fingerprint);
    return db_.With([&](Session& s) -> Status {
      s.Sql() << "DELETE FROM connectors WHERE fingerprint = :fp", soci::use(fp, "fp");
      return Ok();
    });
  }

  Result<Connector> GetByFingerprint(const Context& ctx, std::string_view fingerprint) override {
    std::string fp(fingerprint);
    return One(ctx, " WHERE fingerprint = :key", fp);
  }

  Result<Connector> GetByID(const Context& ctx, std::uint64_t id) override {
    long long key = static_cast<long long>(id);
    return One(ctx, " WHERE id = :key", key);
  }

  Result<std::vector<Connector>> List(const Context& ctx) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    static const std::string sql =
        "SELECT " + record::SelectList<Connector>() + " FROM connectors ORDER BY id ASC";
    return db_.With([&](Session& s) -> Result<std::vector<Connector>> {
      std::vector<Connector> out;
      soci::rowset<soci::row> rows = s.Sql().prepare << sql;
      for (const soci::row& r : rows) out.push_back(record::ReadRow<Connector>(r));
      return out;
    });
  }

  Status UpdateLocalStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                           std::string_view last_error, TimePoint at) override {
    if (auto st = ctx.Err(); !st) return st;
    long long key = static_cast<long long>(id);
    long long now = db::StoredTime(clock_.Now());
    std::string st_text(status), err_text(last_error);
    return db_.With([&](Session& s) -> Status {
      if (at == TimePoint{}) {
        s.Sql() << "UPDATE connectors SET status = :status, last_error = :err, updated_at = :now "
                   "WHERE id = :id",
            soci::use(st_text, "status"), soci::use(err_text, "err"), soci::use(now, "now"),
            soci::use(key, "id");
      } else {
        long long sync = db::StoredTime(at);
        s.Sql() << "UPDATE connectors SET status = :status, last_error = :err, last_sync_at = "
                   ":sync, updated_at = :now WHERE id = :id",
            soci::use(st_text, "status"), soci::use(err_text, "err"), soci::use(sync, "sync"),
            soci::use(now, "now"), soci::use(key, "id");
      }
      return Ok();
    });
  }

  Status Upsert(const Context& ctx, const Connector& c) override {
    auto found = GetByFingerprint(ctx, c.Fingerprint);
    if (!found && !found.error().Is(db::kErrRecordNotFound)) return Fail(found.error());
    TimePoint now = clock_.Now();
    if (!found) {
      Connector row = c;
      if (row.Status.empty()) row.Status = std::string(kStatusPending);
      row.CreatedAt = now;
      row.UpdatedAt = now;
      static const std::string sql = record::InsertSQL<Connector>("connectors");
      return db_.With([&](Session& s) -> Status {
        record::Write(s, sql, row, record::kAutoIncrement);
        return Ok();
      });
    }
    // Only the replicated configuration changes; what this node learnt by polling stays.
    long long key = static_cast<long long>(found->ID);
    long long stamp = db::StoredTime(now);
    std::string secret = SealedColumn::Store(c.SecretEnc);
    long long skip = c.SkipTLSVerify ? 1 : 0, enabled = c.Enabled ? 1 : 0;
    return db_.With([&](Session& s) -> Status {
      s.Sql() << "UPDATE connectors SET type = :type, endpoint = :endpoint, token_id = :token, "
                 "secret_enc = :secret, skip_tls_verify = :skip, config = :config, enabled = "
                 ":enabled, poller_node = :poller, updated_at = :now WHERE id = :id",
          soci::use(c.Type, "type"), soci::use(c.Endpoint, "endpoint"),
          soci::use(c.TokenID, "token"), soci::use(secret, "secret"), soci::use(skip, "skip"),
          soci::use(c.Config, "config"), soci::use(enabled, "enabled"),
          soci::use(c.PollerNode, "poller"), soci::use(stamp, "now"), soci::use(key, "id");
      return Ok();
    });
  }

 private:
  template <typename Key>
  Result<Connector> One(const Context& ctx, const char* where, Key& key) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string sql = "SELECT " + record::SelectList<Connector>() + " FROM connectors" + where;
    return db_.With([&](Session& s) -> Result<Connector> {
      soci::rowset<soci::row> rows = (s.Sql().prepare << sql, soci::use(key, "key"));
      for (const soci::row& r : rows) return record::ReadRow<Connector>(r);
      return Fail(db::kErrRecordNotFound);
    });
  }

  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlRepository>(db, clock);
}

}  // namespace keldra::connectors::registry
