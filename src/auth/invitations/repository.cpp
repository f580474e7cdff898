/*
 * Stores and finds invitations in SQL, with each operation first giving up if its context reports
 * an error and then working inside a database session. Create expects a token that is already
 * hashed, whereas FindByToken takes the plain one and hashes it itself. MarkUsed sets used_at,
 * which takes the row out of later look-ups.
 */
#include "auth/invitations/service.h"
#include "lib/crypto/sha256.h"
#include "lib/db/time.h"
#include "lib/record/row.h"

namespace keldra::auth::invitations {

namespace {

using db::Session;

class SqlRepository final : public Repository {
 public:
  // Keeps references only, so the database and the clock must outlive the repository.
  SqlRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // inv.Token is already the stored (hashed) form.
  Status Create(const Context& ctx, UserInvitation& inv) override {
    if (auto st = ctx.Err(); !st) return st;
    // The default time stands for "not set"; a time chosen by the caller is kept.
    if (inv.CreatedAt == TimePoint{}) inv.CreatedAt = clock_.Now();
    static const std::string sql =
        record::InsertSQL<UserInvitation>(kInvitationsTable) + " RETURNING id";
    return db_.With([&](Session& s) -> Status {
      long long id = 0;
      record::Write(s, sql, inv, record::kAutoIncrement, &id);
      // The caller's object is updated too: it receives the generated id and the truncated
      // creation time.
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
    static const std::string sql = "SELECT " + record::SelectList<UserInvitation>() +
                                   " FROM user_invitations WHERE token = :token AND used_at IS "
                                   "NULL AND deleted_at IS NULL ORDER BY id LIMIT 1";
    return db_.With([&](Session& s) -> Result<std::optional<UserInvitation>> {
      soci::rowset<soci::row> rows = (s.Sql().prepare << sql, soci::use(hash, "token"));
      // Returns on the first row. No row is a success holding an empty optional, which the service
      // turns into its own refusal.
      for (const soci::row& r : rows) return record::ReadRow<UserInvitation>(r);
      return std::nullopt;
    });
  }

  Status MarkUsed(const Context& ctx, std::uint64_t id, std::uint32_t account_id) override {
    if (auto st = ctx.Err(); !st) return st;
    // Widened to long long for binding; the time is read before the session begins.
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
