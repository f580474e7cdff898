/*
 * Stores accounts, refresh tokens and passkeys in SQLite or PostgreSQL through SOCI. Three
 * classes, reached through the factory functions at the end, keep references to the database and
 * the clock, so both must outlive them. Apart from the two ways of creating an account, each
 * method runs its SQL through Bound with the caller's context; column lists and row readers come
 * from the records' field lists. Accounts are only marked as deleted, so their queries filter on
 * deleted_at, while passkeys and stale refresh tokens are really removed.
 */
#include "auth/users/repository.h"

#include <string>
#include <utility>

#include "auth/users/tables.h"
#include "lib/db/time.h"
#include "lib/record/kept.h"
#include "lib/record/row.h"

namespace keldra::auth::users {

namespace {

using db::Session;
using std::chrono::hours;

// A refresh row with its owner after it; the owner's columns are prefixed, and NULL when it is
// deleted.
const std::string kSelectRefreshWithUser =
    "SELECT " + record::SelectList<RefreshToken>("t.") + ", " +
    record::SelectList<User>("u.", "u_") +
    " FROM user_refresh_tokens t LEFT JOIN user_accounts u ON u.id = t.user_id AND u.deleted_at "
    "IS NULL";

using db::Bound;

// Splits one joined row in two: the token's 8 columns come first, so the owner starts at column 8,
// counted from 0.
RefreshToken ReadRefreshToken(const soci::row& r) {
  auto t = record::ReadRow<RefreshToken>(r);
  // A deleted owner leaves the association empty (id 0).
  constexpr std::size_t kOwner = record::ColumnCount<RefreshToken>();
  // The owner's first column is its id, which a real account always has; null there means that the
  // join found no live owner.
  if (r.get_indicator(kOwner) != soci::i_null) record::ReadRowInto(r, t.User, kOwner);
  return t;
}

template <typename T, typename Reader, typename... Uses>
std::vector<T> Query(Session& s, const std::string& sql, Reader read, Uses... uses) {
  // The fold appends the bindings one after another, as in (prepare << sql), use(a), use(b).
  // SOCI's use keeps a reference to the variable, so callers bind named locals that live until the
  // rows are read; this is why the methods below copy their string views into strings first.
  soci::rowset<soci::row> rows = ((s.Sql().prepare << sql), ..., uses);
  std::vector<T> out;
  for (const soci::row& r : rows) out.push_back(read(r));
  return out;
}

// Fetches the full result before taking its first row, so the SQL itself should limit the rows or
// select by a unique key.
template <typename T, typename Reader, typename... Uses>
std::optional<T> First(Session& s, const std::string& sql, Reader read, Uses... uses) {
  auto all = Query<T>(s, sql, read, uses...);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// Runs a statement and returns the number of rows it changed.
template <typename... Uses>
long long Change(Session& s, const std::string& sql, Uses... uses) {
  soci::statement st = ((s.Sql().prepare << sql), ..., uses);
  // Passing true makes SOCI exchange the bound values as it executes; the affected rows can only
  // be asked of this same statement afterwards.
  st.execute(true);
  return st.get_affected_rows();
}

// For statements that yield a single integer. SOCI runs the statement when its temporary is
// destroyed at the end of the full expression, so n is filled before the return.
template <typename... Uses>
long long CountOf(Session& s, const std::string& sql, Uses... uses) {
  long long n = 0;
  ((s.Sql() << sql), ..., uses), soci::into(n);
  return n;
}

// A deleted account keeps its row but is invisible here: counts, lookups and updates all require
// deleted_at to be null. MoveSequencePast alone looks at every row, because the ids of deleted
// accounts are still taken.
class SqlUserRepository final : public UserRepository {
 public:
  SqlUserRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Result<std::int64_t> Count(const Context& ctx) override {
    return Bound(ctx, db_, [](Session& s) -> Result<std::int64_t> {
      return CountOf(s, "SELECT count(*) FROM user_accounts WHERE deleted_at IS NULL");
    });
  }

  Result<std::int64_t> CountByRole(const Context& ctx, std::string_view role) override {
    std::string r(role);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::int64_t> {
      return CountOf(s,
                     "SELECT count(*) FROM user_accounts WHERE role = :role AND deleted_at IS "
                     "NULL",
                     soci::use(r, "role"));
    });
  }

  // Not bound to the caller's context: an account whose request gave up half-way is still made
  // whole rather than left to a later retry that would collide with it.
  Status Create(const Context&, User& user) override {
    return db_.With([&](Session& s) -> Status {
      Insert(s, user);
      return Ok();
    });
  }

  // Creates an account only while no live one exists. The result is true when it was made, false
  // when another account was there, and an error when a step failed. Deleted accounts do not
  // count, so a first account can be made again after the last one is deleted.
  Result<bool> CreateFirst(const Context& ctx, User& user,
                           const std::function<Status()>& before_commit) override {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    // The insert fills in a copy, so a transaction that fails leaves the caller's object as it
    // was.
    User row = user;
    auto made = db_.InTransaction([&](Session& s) -> Result<bool> {
      // SQLite writes through one connection and its transaction holds it, so the count below
      // cannot go stale; PostgreSQL's connections need the table lock, which conflicts with
      // itself and with every insert, to keep a second first account out until this commits.
      if (s.IsPostgres()) s.Sql() << "LOCK TABLE user_accounts IN SHARE ROW EXCLUSIVE MODE";
      if (CountOf(s, "SELECT count(*) FROM user_accounts WHERE deleted_at IS NULL") > 0) {
        return false;
      }
      Insert(s, row);
      // Runs after the insert but inside the transaction: an error here keeps the account from
      // being committed. It is not called when an account already exists.
      if (before_commit) {
        if (auto st = before_commit(); !st) return Fail(st.error());
      }
      return true;
    });
    if (made && *made) user = std::move(row);
    return made;
  }

  Status Delete(const Context& ctx, AccountID id) override {
    long long v = id, now = db::StoredTime(clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // The number of changed rows is ignored, so an unknown id is no error, and deleting twice
      // keeps the first deletion time.
      Change(s, "UPDATE user_accounts SET deleted_at = :now WHERE id = :id AND deleted_at IS NULL",
             soci::use(now, "now"), soci::use(v, "id"));
      return Ok();
    });
  }

  Result<std::optional<User>> FindByEmail(const Context& ctx, std::string_view email) override {
    std::string e(email);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::optional<User>> {
      // The address is compared as given and must already be trimmed and lower-cased, unlike in
      // ListByEmail, which normalises it itself.
      return First<User>(s,
                         Select("WHERE email = :email AND deleted_at IS NULL ORDER BY id LIMIT 1"),
                         record::ReadRow<User>, soci::use(e, "email"));
    });
  }

  Result<std::optional<User>> FindByID(const Context& ctx, AccountID id) override {
    // Every signed-in request looks its account up: the statement stays prepared on the
    // connection.
    static const std::string sql = Select("WHERE id = :id AND deleted_at IS NULL");
    return Bound(ctx, db_, [&](Session& s) -> Result<std::optional<User>> {
      return record::FirstKept<User>(s, sql, {{":id", static_cast<long long>(id)}});
    });
  }

  // Ordered by id so that pages do not shift between requests as rows are updated.
  Result<std::vector<User>> List(const Context& ctx, int offset, int limit) override {
    std::string sql = Select("WHERE deleted_at IS NULL ORDER BY id");
    // A negative offset counts as 0 and a negative limit as no limit, while a limit of 0 returns
    // no rows.
    long long off = offset > 0 ? offset : 0, lim = limit;
    if (limit >= 0) {
      sql += " LIMIT :lim";
    } else if (off > 0 && db_.GetDialect() == db::Dialect::kSQLite) {
      sql += " LIMIT -1";  // SQLite takes OFFSET only after a LIMIT
    }
    if (off > 0) sql += " OFFSET :off";
    return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<User>> {
      auto read = record::ReadRow<User>;
      // The bindings must match the placeholders added above, hence the same conditions again.
      // Offset 20 with limit 10 binds both; offset 20 with limit -1 binds only :off, whether or
      // not SQLite's fixed LIMIT -1 is in the text.
      if (limit >= 0 && off > 0) {
        return Query<User>(s, sql, read, soci::use(lim, "lim"), soci::use(off, "off"));
      }
      if (limit >= 0) return Query<User>(s, sql, read, soci::use(lim, "lim"));
      if (off > 0) return Query<User>(s, sql, read, soci::use(off, "off"));
      return Query<User>(s, sql, read);
    });
  }

  Status UpdatePassword(const Context& ctx, AccountID id, std::string_view hash) override {
    return UpdateColumn(ctx, id, "password_hash", hash);
  }

  Status UpdateRole(const Context& ctx, AccountID id, std::string_view role) override {
    return UpdateColumn(ctx, id, "role", role);
  }

 private:
  static std::string Select(std::string_view clauses) {
    return "SELECT " + record::SelectList<User>() + " FROM user_accounts " + std::string(clauses);
  }

  // `column` is one of our own column names, never outside text.
  Status UpdateColumn(const Context& ctx, AccountID id, std::string_view column,
                      std::string_view value) {
    std::string v(value);
    long long key = id, now = db::StoredTime(clock_.Now());
    // A column name cannot be a bound parameter, so it is joined into the text; the value, time
    // and id are bound.
    std::string sql = "UPDATE user_accounts SET " + std::string(column) +
                      " = :v, updated_at = :now WHERE id = :id AND deleted_at IS NULL";
    return Bound(ctx, db_, [&](Session& s) -> Status {
      Change(s, sql, soci::use(v, "v"), soci::use(now, "now"), soci::use(key, "id"));
      return Ok();
    });
  }

  // Inserts the account (an id only when given) and writes id and times back.
  void Insert(Session& s, User& user) {
    user.BeforeCreate();
    TimePoint now = clock_.Now();
    // A zero time means not given. A caller that supplies its own times keeps them.
    if (user.CreatedAt == TimePoint{}) user.CreatedAt = now;
    if (user.UpdatedAt == TimePoint{}) user.UpdatedAt = now;
    // With id 0 the id column is left out and the database assigns one; otherwise the given id is
    // written. RETURNING reports the id in both cases.
    const unsigned skip = user.ID != 0 ? 0 : record::kAutoIncrement;
    std::string sql = record::InsertSQL<User>(kUsersTable, skip) + " RETURNING id";
    long long assigned = 0;
    record::Write(s, sql, user, skip, &assigned);
    // Must come after the write, so that the highest id includes the new row, and before the next
    // line, after which an assigned id would look like a given one.
    if (user.ID != 0) MoveSequencePast(s);
    user.ID = static_cast<AccountID>(assigned);
    // Cut to the precision of the stored value, so the object matches what a later read returns.
    user.CreatedAt = db::TruncateTime(user.CreatedAt);
    user.UpdatedAt = db::TruncateTime(user.UpdatedAt);
  }

  // An explicit id does not move PostgreSQL's sequence; without this the next numbered insert
  // would collide with it. Only ever moves the sequence forward.
  static void MoveSequencePast(Session& s) {
    if (!s.IsPostgres()) return;
    // The inner select calls setval for its effect, and the outer count only gives CountOf an
    // integer to read. With a highest id of 7 and the sequence at 3, it moves to 7 and the next
    // insert gets 8; with the sequence at 9, the WHERE leaves no row and nothing moves. COALESCE
    // covers a sequence that was never used.
    CountOf(s,
            "SELECT count(*) FROM (SELECT setval(pg_get_serial_sequence('user_accounts', 'id'), "
            "m) FROM (SELECT MAX(id) AS m FROM user_accounts) AS ids WHERE m > "
            "COALESCE(pg_sequence_last_value(CAST(pg_get_serial_sequence('user_accounts', 'id') "
            "AS regclass)), 0)) AS moved");
  }

  db::Database& db_;
  const Clock& clock_;
};

// Revoking only stamps revoked_at, so a used token can still be found and recognised until
// DeleteExpired removes its row.
class SqlRefreshTokenRepository final : public RefreshTokenRepository {
 public:
  SqlRefreshTokenRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // The database decides between concurrent consumers: no read comes first.
  Result<bool> ConsumeByJTI(const Context& ctx, std::string_view jti) override {
    std::string j(jti);
    long long now = db::StoredTime(clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Result<bool> {
      // The revoked_at condition makes this a one-time claim: of two concurrent calls the first
      // changes 1 row and gets true, the second changes 0 and gets false. An unknown token also
      // gives false. Expiry is not checked here.
      return Change(s,
                    "UPDATE user_refresh_tokens SET revoked_at = :now WHERE jti = :jti AND "
                    "revoked_at IS NULL AND deleted_at IS NULL",
                    soci::use(now, "now"), soci::use(j, "jti")) == 1;
    });
  }

  Status Create(const Context& ctx, RefreshToken& token) override {
    // The filled-in time is left in the caller's object, like the assigned id below.
    if (token.CreatedAt == TimePoint{}) token.CreatedAt = clock_.Now();
    static const std::string sql =
        record::InsertSQL<RefreshToken>(kRefreshTokensTable) + " RETURNING id";
    return Bound(ctx, db_, [&](Session& s) -> Status {
      long long id = 0;
      record::Write(s, sql, token, record::kAutoIncrement, &id);
      token.ID = static_cast<std::uint64_t>(id);
      return Ok();
    });
  }

  Status DeleteExpired(const Context& ctx) override {
    TimePoint now = clock_.Now();
    // At 12:00 this removes tokens that expired before 12:00 and those revoked before 11:00. One
    // revoked at 11:30 that has not expired stays, so its reuse can still be told from an unknown
    // id.
    long long now_v = db::StoredTime(now), cutoff = db::StoredTime(now - hours(1));
    return Bound(ctx, db_, [&](Session& s) -> Status {
      Change(s,
             "DELETE FROM user_refresh_tokens WHERE expires_at < :now OR (revoked_at IS NOT NULL "
             "AND revoked_at < :cutoff)",
             soci::use(now_v, "now"), soci::use(cutoff, "cutoff"));
      return Ok();
    });
  }

  Result<std::optional<RefreshToken>> FindByJTI(const Context& ctx, std::string_view jti) override {
    return Find(ctx, jti, " AND t.revoked_at IS NULL");
  }

  Result<std::optional<RefreshToken>> FindByJTIIncludingRevoked(const Context& ctx,
                                                                std::string_view jti) override {
    return Find(ctx, jti, "");
  }

  Status RevokeAllByUserID(const Context& ctx, AccountID user_id) override {
    long long user = user_id, now = db::StoredTime(clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // Tokens revoked earlier are skipped and keep their original time.
      Change(s,
             "UPDATE user_refresh_tokens SET revoked_at = :now WHERE user_id = :uid AND "
             "revoked_at IS NULL AND deleted_at IS NULL",
             soci::use(now, "now"), soci::use(user, "uid"));
      return Ok();
    });
  }

  Status RevokeByJTI(const Context& ctx, std::string_view jti) override {
    std::string j(jti);
    long long now = db::StoredTime(clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // There is no revoked_at condition here, so revoking again moves the time forward, and with
      // it the hour that DeleteExpired waits.
      Change(s,
             "UPDATE user_refresh_tokens SET revoked_at = :now WHERE jti = :jti AND deleted_at "
             "IS NULL",
             soci::use(now, "now"), soci::use(j, "jti"));
      return Ok();
    });
  }

 private:
  Result<std::optional<RefreshToken>> Find(const Context& ctx, std::string_view jti,
                                           std::string_view extra) {
    std::string j(jti);
    long long now = db::StoredTime(clock_.Now());
    // The comparison is strict: a token that expires exactly now is not found. The t. prefix is
    // needed because both joined tables have id and deleted_at columns. The extra text is fixed
    // SQL from the two callers above, never input.
    std::string sql = kSelectRefreshWithUser +
                      " WHERE t.jti = :jti AND t.deleted_at IS NULL AND t.expires_at > :now" +
                      std::string(extra) + " ORDER BY t.id LIMIT 1";
    return Bound(ctx, db_, [&](Session& s) -> Result<std::optional<RefreshToken>> {
      return First<RefreshToken>(s, sql, ReadRefreshToken, soci::use(j, "jti"),
                                 soci::use(now, "now"));
    });
  }

  db::Database& db_;
  const Clock& clock_;
};

// Rows are keyed by credential id and have no deletion mark, so Delete is final; deleting an
// unknown credential succeeds.
class SqlPasskeyRepository final : public PasskeyRepository {
 public:
  SqlPasskeyRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status Delete(const Context& ctx, std::string_view credential_id) override {
    std::string c(credential_id);
    return Bound(ctx, db_, [&](Session& s) -> Status {
      Change(s, "DELETE FROM user_passkeys WHERE credential_id = :c", soci::use(c, "c"));
      return Ok();
    });
  }

  Result<std::optional<Passkey>> GetByCredentialID(const Context& ctx,
                                                   std::string_view credential_id) override {
    std::string c(credential_id);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::optional<Passkey>> {
      return First<Passkey>(s, Select("WHERE credential_id = :c"), record::ReadRow<Passkey>,
                            soci::use(c, "c"));
    });
  }

  Result<std::vector<Passkey>> ListByEmail(const Context& ctx, std::string_view email) override {
    // Upsert stores the owner's address normalised, so the lookup has to do the same to match.
    std::string e = NormalizeEmail(email);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<Passkey>> {
      return Query<Passkey>(s, Select("WHERE user_email = :e ORDER BY created_at, id"),
                            record::ReadRow<Passkey>, soci::use(e, "e"));
    });
  }

  Result<std::vector<Passkey>> ListByHandle(const Context& ctx, std::string_view handle) override {
    // Compared with the stored column as given, so it takes the hex form, not the raw bytes of
    // UserHandleFor.
    std::string h(handle);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<Passkey>> {
      return Query<Passkey>(s, Select("WHERE user_handle = :h ORDER BY id"),
                            record::ReadRow<Passkey>, soci::use(h, "h"));
    });
  }

  Status Upsert(const Context& ctx, const Passkey& passkey) override {
    Passkey p = passkey;
    // An id from another node means nothing in this table; the row is found by its credential id.
    p.ID = 0;
    p.UserEmail = NormalizeEmail(p.UserEmail);
    // The creation time matters only when the row is new, since an update leaves that column
    // alone.
    if (p.CreatedAt == TimePoint{}) p.CreatedAt = clock_.Now();
    static const std::string sql = record::UpsertSQL<Passkey>(kPasskeysTable, {"credential_id"});
    return Bound(ctx, db_, [&](Session& s) -> Status {
      record::Write(s, sql, p, record::kAutoIncrement);
      return Ok();
    });
  }

 private:
  static std::string Select(std::string_view clauses) {
    return "SELECT " + record::SelectList<Passkey>() + " FROM user_passkeys " +
           std::string(clauses);
  }

  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

// The classes are local to this source, so these functions are the only way to build them and
// callers see just the interfaces.
std::unique_ptr<UserRepository> NewUserRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlUserRepository>(db, clock);
}

std::unique_ptr<RefreshTokenRepository> NewRefreshTokenRepository(db::Database& db,
                                                                  const Clock& clock) {
  return std::make_unique<SqlRefreshTokenRepository>(db, clock);
}

std::unique_ptr<PasskeyRepository> NewPasskeyRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlPasskeyRepository>(db, clock);
}

}  // namespace keldra::auth::users
