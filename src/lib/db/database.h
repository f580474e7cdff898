#pragma once

#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/postgres_query.h"
#include "lib/db/sqlite_query.h"

namespace keldra::db {

enum class Dialect { kSQLite, kPostgres };

// A lookup found nothing. Repositories return it and callers compare by identity.
inline const Sentinel kErrRecordNotFound{"record not found"};
// A unique or primary key refused the write (both dialects).
inline const Sentinel kErrConstraint{"constraint violation"};
// Any other database failure; the message says what the database said.
inline const Sentinel kErrDatabase{"database error"};

// Turns an exception thrown by SOCI (or the standard library underneath it) into an error value.
// Bound values never appear in the message.
Error TranslateException(const std::exception& e);

struct PoolLimits {
  int max_open = 1;
  // Connections kept open while nothing uses them. Beyond these, a connection given back is kept
  // for the next caller as long as callers come, and closed once it has waited `surplus_idle`:
  // a burst of concurrent reads grows the pool up to max_open and the quiet after it shrinks it
  // again, instead of every read beyond max_idle opening (and closing) a connection of its own.
  int max_idle = 1;
  std::chrono::steady_clock::duration surplus_idle = std::chrono::seconds(10);
  // Zero: never.
  std::chrono::steady_clock::duration idle_timeout{};
  std::chrono::steady_clock::duration max_lifetime{};
};

// What a pool holds now, who waits for it, and how many connections it has opened in all.
struct PoolStats {
  int open = 0;
  int idle = 0;
  int waiting = 0;  // callers waiting for a connection
  long long opened = 0;
};

class Pool;
class Database;

// One leased connection. Statements go through Sql() with SOCI's syntax and ":name" placeholders
// in both dialects.
class Session {
 public:
  soci::session& Sql() {
    SettlePg();
    return *sql_;
  }
  Dialect GetDialect() const { return dialect_; }
  bool IsPostgres() const { return dialect_ == Dialect::kPostgres; }

  // Runs a statement without parameters.
  Status Exec(std::string_view statement);
  // Rows changed by the last statement run through Sql().
  long long AffectedRows(soci::statement& st) { return st.get_affected_rows(); }

  // Prepares and runs `sql` on a statement of this session whose values are already exchanged
  // (bound by name, in any order), and answers the rows it changed. SOCI failures throw, for
  // the lease (Database::With) to turn into an error.
  long long Run(soci::statement& st, const std::string& sql);

  // Runs `sql` as a statement this SQLite connection prepares once and keeps (see
  // sqlite_query.h); on PostgreSQL it throws. For the long reads that run the same text often:
  // every distinct text stays prepared as long as the connection lives, so the text must come
  // from a fixed set (values are bound, never written into it).
  SQLiteQuery Query(const std::string& sql);
  // The same on PostgreSQL (see postgres_query.h); on SQLite it throws. Its values are integers.
  PostgresQuery PgQuery(const std::string& sql);
  // As PgQuery, for writes whose values are integers and text: they go as text and the server
  // infers their types, as through Sql().
  PostgresQuery PgWrite(const std::string& sql);

  // A value of a kept write: an integer or text.
  using KeptValue = std::variant<long long, std::string_view>;
  // Runs the write `sql` through the statement this connection keeps prepared for its text
  // (Query, PgWrite): for writes that run for every replicated entry, where SOCI would parse the
  // statement afresh each time. The text must come from a fixed set; its values are bound by
  // name. Failures throw, for the lease (Database::With) to turn into an error.
  void RunKept(const std::string& sql,
               std::initializer_list<std::pair<const char*, KeptValue>> values);

  using PgStatements = std::unique_ptr<PostgresStatements, DeletePostgresStatements>;

 private:
  friend class Database;
  // A page sent ahead on this connection that nobody took is dropped before anything else runs.
  void SettlePg() {
    if (pg_prepared_ != nullptr) SettleAhead(pg_prepared_->get());
  }
  PostgresQuery PgKept(const std::string& sql, bool text_values);
  Session(soci::session* sql, Dialect dialect, std::unique_ptr<PreparedStatements>* prepared,
          PgStatements* pg_prepared)
      : sql_(sql), dialect_(dialect), prepared_(prepared), pg_prepared_(pg_prepared) {}
  soci::session* sql_;
  Dialect dialect_;
  std::unique_ptr<PreparedStatements>* prepared_;  // the lease's
  PgStatements* pg_prepared_;                      // the lease's
};

class HeldSession;

// The process's database handle: a dialect and a pool of connections. SQLite writes through one
// connection, so all writes of all threads are serialised and no caller ever sees "database is
// locked" from this process; reads that ask for it (Read) go to a small pool of read-only
// connections of their own, which the write-ahead journal lets run beside the writer, so a burst
// of reads never delays collection's writes. PostgreSQL runs one pool of several connections.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an SQLite file with the busy time-out (30 s), the write-ahead journal, synchronous
  // NORMAL and foreign keys on, on every connection. Up to `readers` read-only connections are
  // opened as reads need them (none for an in-memory database, which a second connection would
  // not see).
  static constexpr int kDefaultSQLiteReaders = 4;
  static Result<std::unique_ptr<Database>> OpenSQLite(const std::string& path,
                                                      int readers = kDefaultSQLiteReaders);
  // Connects to PostgreSQL (key/value or URL DSN) and verifies the connection once.
  static Result<std::unique_ptr<Database>> OpenPostgres(const std::string& dsn, PoolLimits limits);

  Dialect GetDialect() const { return dialect_; }
  // "sqlite" or "postgres".
  std::string_view DialectName() const;

  // Runs fn on a leased connection. fn returns Result<T> or Status; SOCI exceptions thrown inside
  // become errors. fn must not lease another connection itself (with SQLite it would wait for
  // the one it holds).
  template <typename F>
  auto With(F&& fn) -> std::invoke_result_t<F, Session&>;

  // As With, for fn that only reads: on SQLite it runs on a read-only connection, beside the
  // writer, and sees every write committed before it began. fn must not write.
  template <typename F>
  auto Read(F&& fn) -> std::invoke_result_t<F, Session&>;

  // As Read, on the connection `held` keeps: leased on the first call and kept for the next, so
  // that reads that belong together (the pages of one long answer) take one connection rather
  // than one each. The holder gives it back (HeldSession::Release, or its end) whenever it stops
  // reading for a while, and never waits for anything else while it holds one. A connection that
  // broke is given back at once.
  template <typename F>
  auto Read(HeldSession& held, F&& fn) -> std::invoke_result_t<F, Session&>;

  // The connections of the pool that writes (and, on PostgreSQL, reads) and of SQLite's readers.
  PoolStats WriterStats() const;
  PoolStats ReaderStats() const;

  // Runs fn inside a transaction: committed when fn succeeds, rolled back when it fails or throws.
  // Every statement of the transaction must go through the given session.
  template <typename F>
  auto InTransaction(F&& fn) -> std::invoke_result_t<F, Session&>;

  Status Exec(std::string_view statement);

  struct Lease;

 private:
  Database(Dialect dialect, std::unique_ptr<Pool> pool, std::unique_ptr<Pool> readers = nullptr);
  Result<std::unique_ptr<Lease>> Acquire();
  void Release(std::unique_ptr<Lease> lease, bool broken);
  template <typename F>
  auto On(Pool& pool, F&& fn) -> std::invoke_result_t<F, Session&>;
  // After a use of `used`: when that was the writer, closes the readers a burst of reads left
  // idle (see OpenSQLite), so that they go while nobody reads.
  void TrimReaders(Pool& used);

  Dialect dialect_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Pool> readers_;  // null: reads share pool_
};

// Implementation details of the templates.

struct Database::Lease {
  Lease();
  ~Lease();  // finalizes the kept statements before the connection closes
  std::unique_ptr<soci::session> sql;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  std::unique_ptr<PreparedStatements> prepared;  // SQLite's kept statements; made on first use
  Session::PgStatements pg_prepared;             // PostgreSQL's, likewise
};

// A read connection kept between reads (Database::Read(HeldSession&, ...)); empty until the first
// of them. Used by one thread at a time; it must not outlive its database.
class HeldSession {
 public:
  HeldSession() = default;
  HeldSession(HeldSession&&) noexcept = default;
  HeldSession& operator=(HeldSession&& other) noexcept;
  ~HeldSession() { Release(); }

  // Gives the connection back to its pool, if one is held.
  void Release();
  // The same, only when another caller waits for a connection of that pool: between two reads
  // that do other work (encoding what was read), a connection held is one the waiter lacks.
  void ReleaseIfWanted();
  bool Holding() const { return lease_ != nullptr; }

 private:
  friend class Database;
  Pool* pool_ = nullptr;
  std::unique_ptr<Database::Lease> lease_;
};

bool IsConnectionLost(const soci::session& sql, const std::exception& e);
// A failure that says the database cannot be reached (no connection, or one lost) or takes no
// writes (its disk full) is noted on this thread, so that a request it fails is answered
// "service unavailable, try again shortly" instead of a server error.
void NoteIfUnavailable(const Error& err, bool unreachable);

Result<std::unique_ptr<Database::Lease>> AcquireFrom(Pool& pool);
void ReleaseTo(Pool& pool, std::unique_ptr<Database::Lease> lease, bool broken);

template <typename F>
auto Database::On(Pool& pool, F&& fn) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  auto lease = AcquireFrom(pool);
  if (!lease) {
    NoteIfUnavailable(lease.error(), true);
    return R(std::unexpected(lease.error()));
  }
  Session session((*lease)->sql.get(), dialect_, &(*lease)->prepared, &(*lease)->pg_prepared);
  try {
    R result = std::forward<F>(fn)(session);
    ReleaseTo(pool, std::move(*lease), false);
    TrimReaders(pool);
    return result;
  } catch (const std::exception& e) {
    bool broken = IsConnectionLost(*(*lease)->sql, e);
    Error err = TranslateException(e);
    NoteIfUnavailable(err, broken);
    ReleaseTo(pool, std::move(*lease), broken);
    return R(std::unexpected(std::move(err)));
  }
}

template <typename F>
auto Database::With(F&& fn) -> std::invoke_result_t<F, Session&> {
  return On(*pool_, std::forward<F>(fn));
}

template <typename F>
auto Database::Read(F&& fn) -> std::invoke_result_t<F, Session&> {
  return On(readers_ ? *readers_ : *pool_, std::forward<F>(fn));
}

template <typename F>
auto Database::Read(HeldSession& held, F&& fn) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  if (!held.lease_) {
    Pool& pool = readers_ ? *readers_ : *pool_;
    auto lease = AcquireFrom(pool);
    if (!lease) {
      NoteIfUnavailable(lease.error(), true);
      return R(std::unexpected(lease.error()));
    }
    held.pool_ = &pool;
    held.lease_ = std::move(*lease);
  }
  Database::Lease& lease = *held.lease_;
  Session session(lease.sql.get(), dialect_, &lease.prepared, &lease.pg_prepared);
  try {
    return std::forward<F>(fn)(session);
  } catch (const std::exception& e) {
    Error err = TranslateException(e);
    const bool broken = IsConnectionLost(*lease.sql, e);
    NoteIfUnavailable(err, broken);
    if (broken) ReleaseTo(*held.pool_, std::move(held.lease_), true);
    return R(std::unexpected(std::move(err)));
  }
}

template <typename F>
auto Database::InTransaction(F&& fn) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  return With([&](Session& session) -> R {
    soci::transaction tx(session.Sql());  // rolls back unless committed
    R result = std::forward<F>(fn)(session);
    if (result) tx.commit();
    return result;
  });
}

// Work bound to a request: nothing starts once the request has gone.
template <typename F>
auto Bound(const Context& ctx, Database& db, F&& fn) -> std::invoke_result_t<F, Session&> {
  using R = std::invoke_result_t<F, Session&>;
  if (auto st = ctx.Err(); !st) return R(std::unexpected(st.error()));
  return db.With(std::forward<F>(fn));
}

}  // namespace keldra::db
