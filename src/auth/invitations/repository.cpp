#include "auth/invitations/service.h"
#include "lib/crypto/sha256.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::auth::invitations {

namespace {

using db::Session;

UserInvitation ReadInvitation(const soci::row& r) {
  UserInvitation inv;
  inv.ID = static_cast<std::uint64_t>(db::Int(r, "id"));
  inv.Token = db::Text(r, "token");
  inv.Email = db::Text(r, "email");
  inv.CreatedBy = static_cast<std::uint32_t>(db::Int(r, "created_by"));
  inv.CreatedAt = db::Time(r, "created_at");
  inv.UsedAt = db::OptTime(r, "used_at");
  if (auto by = db::OptInt(r, "used_by")) inv.UsedBy = static_cast<std::uint32_t>(*by);
  inv.DeletedAt = db::OptTime(r, "deleted_at");
  return inv;
}

class SqlRepository final : public Repository {
 public:
  SqlRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // inv.Token is already the stored (hashed) form.
  Status Create(const Context& ctx, UserInvitation& inv) override {
    if (auto st = ctx.Err(); !st) return st;
    if (inv.CreatedAt == TimePoint{}) inv.CreatedAt = clock_.Now();
    long long created_by = inv.CreatedBy, created = db::StoredTime(inv.CreatedAt);
    static const std::string sql =
        db::InsertSQL(kInvitationsTable, {"token", "email", "created_by", "created_at"}) +
        " RETURNING id";
    return db_.With([&](Session& s) -> Status {
      long long id = 0;
      s.Sql() << sql, soci::use(inv.Token, "token"), soci::use(inv.Email, "email"),
          soci::use(created_by, "created_by"), soci::use(created, "created_at"), soci::into(id);
      inv.ID = static_cast<std::uint64_t>(id);
      inv.CreatedAt = db::TruncateTime(inv.CreatedAt);
      return Ok();
    });
  }

  // Only hashes are stored, so the presented token is hashed before the look-up.
  Result<std::optional<UserInvitation>> FindByToken(const Context& ctx,
                                                    std::string_view token) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string hash = crypto::Sha256Hex(token);
    return db_.With([&](Session& s) -> Result<std::optional<UserInvitation>> {
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT id, token, email, created_by, created_at, used_at, used_by, "
                              "deleted_at FROM user_invitations WHERE token = :token AND used_at "
                              "IS NULL AND deleted_at IS NULL ORDER BY id LIMIT 1",
           soci::use(hash, "token"));
      for (const soci::row& r : rows) return ReadInvitation(r);
      return std::nullopt;
    });
  }

  Status MarkUsed(const Context& ctx, std::uint64_t id, std::uint32_t account_id) override {
    if (auto st = ctx.Err(); !st) return st;
    long long key = static_cast<long long>(id), by = account_id, now = db::StoredTime(clock_.Now());
    return db_.With([&](Session& s) -> Status {
      s.Sql() << "UPDATE user_invitations SET used_at = :now, used_by = :by WHERE id = :id AND "
                 "deleted_at IS NULL",
          soci::use(now, "now"), soci::use(by, "by"), soci::use(key, "id");
      return Ok();
    });
  }

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlRepository>(db, clock);
}

}  // namespace keldra::auth::invitations
