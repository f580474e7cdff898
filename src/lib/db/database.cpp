#include "lib/db/database.h"

#include <soci/soci-backend.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/base/overload.h"
#include "lib/base/strings.h"
#include "lib/db/store_fault.h"
#include "lib/dynlib/dynlib.h"

namespace keldra::db {

namespace {

using Clock = std::chrono::steady_clock;

// Quotes a value for SOCI's "key=value" connection strings.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// SOCI's PostgreSQL backend, loaded when the first PostgreSQL database is opened: linked, it and
// libpq (with libpq's TLS, Kerberos and LDAP libraries) would be mapped by every server, most of
// which keep SQLite. Opened by its soname rather than through SOCI's own search of a fixed
// directory list, so it is found wherever the dynamic linker finds libraries.
Result<const soci::backend_factory*> PostgresBackend() {
  struct Backend {
    const soci::backend_factory* (*factory)();
  };
  static const auto backend = dynlib::Load<Backend>(
      KELDRA_SOCI_POSTGRESQL_SONAME,
      [](dynlib::Binder& bind, Backend& b) { bind(b.factory, "factory_postgresql"); });
  if (!backend) return Fail(backend.error());
  return backend->factory();
}

}  // namespace

// Callers that find no connection wait in a queue and are served in the order they came: a
// connection given back goes to the first of them, and so does room to open one, so a burst of
// light reads cannot keep a long read's next page waiting, and nobody who arrives later takes a
// connection ahead of those already waiting.
class Pool {
 public:
  using Connect = std::function<Result<std::unique_ptr<soci::session>>()>;

  Pool(PoolLimits limits, Connect connect) : limits_(limits), connect_(std::move(connect)) {}

  ~Pool() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  Result<std::unique_ptr<Database::Lease>> Acquire() {
    std::vector<std::unique_ptr<Database::Lease>> to_close;
    std::unique_ptr<Database::Lease> lease;
    bool open = false;
    {
      std::unique_lock lock(mu_);
      auto now = Clock::now();
      TrimLocked(now, to_close);
      if (waiters_.empty()) {
        while (!idle_.empty()) {
          auto candidate = std::move(idle_.back());
          idle_.pop_back();
          if (Expired(*candidate, now)) {
            --open_;
            to_close.push_back(std::move(candidate));
            continue;
          }
          lease = std::move(candidate);
          break;
        }
        if (!lease && open_ < limits_.max_open) {
          ++open_;
          open = true;
        }
      }
      if (!lease && !open) {
        Waiter me;
        waiters_.push_back(&me);
        me.cv.wait(lock, [&] { return me.lease != nullptr || me.open; });
        lease = std::move(me.lease);
        open = me.open;
      }
    }
    to_close.clear();  // closes outside the lock
    if (lease) {
      lease->last_used = Clock::now();
      return lease;
    }
    auto sql = connect_();
    if (!sql) {
      std::lock_guard lock(mu_);
      --open_;
      ServeLocked();
      return Fail(sql.error());
    }
    {
      std::lock_guard lock(mu_);
      ++opened_;
    }
    auto fresh = std::make_unique<Database::Lease>();
    fresh->sql = std::move(*sql);
    fresh->created = fresh->last_used = Clock::now();
    return fresh;
  }

  // A connection given back goes to the first waiter, else waits for the next caller even beyond
  // max_idle: the pool never holds more than max_open, and the surplus is closed once it has
  // waited surplus_idle (TrimLocked).
  void Release(std::unique_ptr<Database::Lease> lease, bool broken) {
    std::vector<std::unique_ptr<Database::Lease>> to_close;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      lease->last_used = now;
      bool too_old =
          limits_.max_lifetime.count() > 0 && now - lease->created >= limits_.max_lifetime;
      if (broken || too_old) {
        --open_;
        to_close.push_back(std::move(lease));
      } else if (!waiters_.empty()) {
        Waiter* first = waiters_.front();
        waiters_.pop_front();
        first->lease = std::move(lease);
        first->cv.notify_one();
      } else {
        idle_.push_back(std::move(lease));
      }
      TrimLocked(now, to_close);
      ServeLocked();
    }
  }

  // Someone waits for a connection.
  bool Wanted() {
    std::lock_guard lock(mu_);
    return !waiters_.empty();
  }

  // Closes what TrimLocked would, and the idle connections past their time-outs.
  void Trim() {
    std::vector<std::unique_ptr<Database::Lease>> to_close;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      TrimLocked(now, to_close);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (Expired(**it, now)) {
          to_close.push_back(std::move(*it));
          it = idle_.erase(it);
          --open_;
        } else {
          ++it;
        }
      }
      ServeLocked();
    }
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return PoolStats{.open = open_,
                     .idle = static_cast<int>(idle_.size()),
                     .waiting = static_cast<int>(waiters_.size()),
                     .opened = opened_};
  }

 private:
  // One caller waiting: it is handed a connection, or room to open one.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Database::Lease> lease;
    bool open = false;
  };

  // Gives the first waiters room to open a connection while the pool has room for one.
  void ServeLocked() {
    while (!waiters_.empty() && open_ < limits_.max_open) {
      Waiter* first = waiters_.front();
      waiters_.pop_front();
      ++open_;
      first->open = true;
      first->cv.notify_one();
    }
  }

  // Closes (through `to_close`, outside the lock) the idle connections beyond max_idle that have
  // waited surplus_idle. idle_ is used last in, first out, so its front has waited longest.
  void TrimLocked(Clock::time_point now, std::vector<std::unique_ptr<Database::Lease>>& to_close) {
    while (static_cast<int>(idle_.size()) > limits_.max_idle &&
           now - idle_.front()->last_used >= limits_.surplus_idle) {
      to_close.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }

  bool Expired(const Database::Lease& l, Clock::time_point now) const {
    if (limits_.max_lifetime.count() > 0 && now - l.created >= limits_.max_lifetime) return true;
    if (limits_.idle_timeout.count() > 0 && now - l.last_used >= limits_.idle_timeout) return true;
    return false;
  }

  PoolLimits limits_;
  Connect connect_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Database::Lease>> idle_;
  std::deque<Waiter*> waiters_;  // first come, first served
  int open_ = 0;
  long long opened_ = 0;
};

namespace {

// A fault met by the use of a connection on this thread since it was leased: its return is then
// no sign that the database answers.
thread_local bool met_fault = false;
// The changes SQLite had counted on that connection when it was leased (-1: not SQLite): more at
// its return is a write that went through, which ends a full disk's or a lock's fault.
thread_local long long changes_at_lease = -1;

long long SQLiteChanges(const Database::Lease& lease) {
  if (!lease.sql || lease.sql->get_backend_name() != "sqlite3") return -1;
  // The backend's type information is not exported: its name says which it is.
  auto* backend = static_cast<soci::sqlite3_session_backend*>(lease.sql->get_backend());
  if (backend == nullptr || backend->conn_ == nullptr) return -1;
  return sqlite_api::sqlite3_total_changes(backend->conn_);
}

}  // namespace

void NoteIfUnavailable(const Error& err, bool unreachable) {
  // Seconds after which a database that restarts or a disk given room usually takes writes again.
  constexpr std::chrono::seconds kRetryAfter{5};
  const std::string lower = strings::ToLower(err.Message());
  std::optional<StoreFaultKind> kind;
  if (strings::Contains(lower, "database or disk is full") ||
      strings::Contains(lower, "no space left on device") ||
      strings::Contains(lower, "could not extend file")) {
    overload::NoteStoreUnavailable(kRetryAfter,
                                   "The database's disk is full; try again once it has room");
    kind = StoreFaultKind::kFull;
  } else if (strings::Contains(lower, "database is locked") ||
             strings::Contains(lower, "database table is locked")) {
    // SQLite's busy time-out ran out: another program (a shell on the file, a backup tool)
    // holds its write lock, which this process never does across its own connections.
    overload::NoteStoreUnavailable(
        kRetryAfter, "The database is locked by another program right now; try again shortly");
    kind = StoreFaultKind::kLocked;
  } else if (unreachable) {
    overload::NoteStoreUnavailable(kRetryAfter,
                                   "The database cannot be reached right now; try again shortly");
    kind = StoreFaultKind::kUnreachable;
  }
  if (!kind) return;
  met_fault = true;
  NoteStoreFault(*kind, err.Message());
}

namespace {

// PostgreSQL's words for a connection the server ended or never gave.
bool LostConnectionText(std::string_view lower) {
  for (std::string_view words :
       {"server closed the connection", "no connection to the server", "could not connect",
        "connection refused", "terminating connection", "the database system is starting up",
        "the database system is shutting down", "the database system is in recovery mode"}) {
    if (strings::Contains(lower, words)) return true;
  }
  return false;
}

}  // namespace

Error TranslateException(const std::exception& e) {
  if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) {
    std::string message = se->get_error_message();
    while (!message.empty() && strings::IsSpace(message.back())) message.pop_back();
    std::string lower = strings::ToLower(message);
    bool constraint = se->get_error_category() == soci::soci_error::constraint_violation ||
                      strings::Contains(lower, "unique constraint failed") ||
                      strings::Contains(lower, "constraint failed") ||
                      strings::Contains(lower, "duplicate key value");
    if (constraint) return WrapAs(kErrConstraint, message, Error(message));
    Error err = WrapAs(kErrDatabase, message, Error(message));
    NoteIfUnavailable(err, se->get_error_category() == soci::soci_error::connection_error ||
                               LostConnectionText(lower));
    return err;
  }
  Error err = WrapAs(kErrDatabase, e.what(), Error(e.what()));
  NoteIfUnavailable(err, false);
  return err;
}

bool IsConnectionLost(const soci::session& sql, const std::exception& e) {
  if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) {
    if (se->get_error_category() == soci::soci_error::connection_error) return true;
  }
  return !sql.is_connected();
}

Result<std::unique_ptr<Database::Lease>> AcquireFrom(Pool& pool) {
  met_fault = false;
  auto lease = pool.Acquire();
  changes_at_lease = lease && *lease ? SQLiteChanges(**lease) : -1;
  return lease;
}

void ReleaseTo(Pool& pool, std::unique_ptr<Database::Lease> lease, bool broken) {
  if (!broken && !met_fault) {
    NoteStoreReached();
    if (lease && changes_at_lease >= 0 && SQLiteChanges(*lease) > changes_at_lease) {
      NoteStoreWritten();
    }
  }
  // The next holder must find the connection idle.
  if (lease && !broken) SettleAhead(lease->pg_prepared.get());
  pool.Release(std::move(lease), broken);
}

void Database::TrimReaders(Pool& used) {
  if (readers_ && &used == pool_.get()) readers_->Trim();
}

HeldSession& HeldSession::operator=(HeldSession&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = other.pool_;
    lease_ = std::move(other.lease_);
  }
  return *this;
}

void HeldSession::Release() {
  if (lease_) ReleaseTo(*pool_, std::move(lease_), false);
}

void HeldSession::ReleaseIfWanted() {
  if (lease_ && pool_->Wanted()) Release();
}

PoolStats Database::WriterStats() const { return pool_->Stats(); }

PoolStats Database::ReaderStats() const { return readers_ ? readers_->Stats() : PoolStats{}; }

Database::Database(Dialect dialect, std::unique_ptr<Pool> pool, std::unique_ptr<Pool> readers)
    : dialect_(dialect), pool_(std::move(pool)), readers_(std::move(readers)) {}

Database::~Database() = default;

std::string_view Database::DialectName() const {
  return dialect_ == Dialect::kPostgres ? "postgres" : "sqlite";
}

Result<std::unique_ptr<Database::Lease>> Database::Acquire() { return pool_->Acquire(); }

void Database::Release(std::unique_ptr<Lease> lease, bool broken) {
  pool_->Release(std::move(lease), broken);
}

Status Session::Exec(std::string_view statement) {
  try {
    SettlePg();
    sql_->once << std::string(statement);
    return Ok();
  } catch (const std::exception& e) {
    return Fail(TranslateException(e));
  }
}

void Session::RunKept(const std::string& sql,
                      std::initializer_list<std::pair<const char*, KeptValue>> values) {
  auto run = [&](auto&& q) {
    for (const auto& [name, value] : values) {
      std::visit([&](const auto& v) { q.Bind(name, v); }, value);
    }
    while (q.Next()) {
    }
  };
  if (IsPostgres()) {
    run(PgWrite(sql));
  } else {
    run(Query(sql));
  }
}

long long Session::Run(soci::statement& st, const std::string& sql) {
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  // A statement that hands back a row (INSERT ... RETURNING) has only run to its first row:
  // SQLite commits when it is stepped to its end, and a commit that fails there (a full disk
  // taking the WAL write) would otherwise be swallowed by the reset, reporting a row that was
  // never stored. Stepping to the end makes that failure this call's.
  if (st.got_data()) {
    while (st.fetch()) {
    }
  }
  return st.get_affected_rows();
}

Status Database::Exec(std::string_view statement) {
  return With([&](Session& s) { return s.Exec(statement); });
}

Result<std::unique_ptr<Database>> Database::OpenSQLite(const std::string& path, int readers) {
  // A connection is leased to one thread at a time, so SQLite's own lock around every call on
  // it (taken for each column of each row read) guards nothing here. It can only be switched
  // off before SQLite starts; once started (another part of the process was first) it stays on.
  static std::once_flag multithread;
  std::call_once(multithread, [] { (void)sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD); });
  // The file holds password hashes and sealed secrets: make it owner-only before SQLite
  // creates it with the umask's mode. SQLite gives the -wal and -shm files the mode of the
  // database file, so they follow. An existing file keeps its mode; a missing directory is left
  // for SQLite to report.
  if (path != ":memory:" && !path.starts_with("file:")) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto open = [path](bool read_only) -> Result<std::unique_ptr<soci::session>> {
    try {
      auto sql = std::make_unique<soci::session>(soci::sqlite3,
                                                 "db=" + QuoteConnValue(path) + " timeout=30");
      *sql << "PRAGMA busy_timeout = 30000";
      if (read_only) {
        // The journal mode belongs to the file and is set by the writer; a reader only makes
        // sure that nothing it runs can write.
        *sql << "PRAGMA query_only = ON";
      } else {
        *sql << "PRAGMA journal_mode = WAL";
        *sql << "PRAGMA synchronous = NORMAL";
        *sql << "PRAGMA foreign_keys = ON";
      }
      return sql;
    } catch (const std::exception& e) {
      return Fail(TranslateException(e));
    }
  };
  // One writer: SQLite allows one, and a single connection turns what would be lock contention
  // between our own threads into an orderly queue.
  PoolLimits limits{.max_open = 1, .max_idle = 1};
  std::unique_ptr<Pool> reader_pool;
  bool in_memory = path == ":memory:" || path.empty() || strings::Contains(path, "mode=memory");
  if (readers > 0 && !in_memory) {
    // Readers hold page caches (a few MiB each after a day's reads): one is kept for the next
    // read, the others a burst opened are closed 10 s after their last read, and the last one
    // after a minute, so the memory of a burst of reads comes back. Every write (collection
    // writes every cycle) checks them, so this holds while nobody reads.
    PoolLimits reader_limits{.max_open = readers,
                             .max_idle = 1,
                             .surplus_idle = std::chrono::seconds(10),
                             .idle_timeout = std::chrono::seconds(60)};
    reader_pool = std::make_unique<Pool>(reader_limits, [open] { return open(true); });
  }
  auto db = std::unique_ptr<Database>(
      new Database(Dialect::kSQLite, std::make_unique<Pool>(limits, [open] { return open(false); }),
                   std::move(reader_pool)));
  // Open now, so that a file that cannot be opened fails here and not at first use.
  auto lease = db->Acquire();
  if (!lease) return Fail(lease.error());
  db->Release(std::move(*lease), false);
  return db;
}

Result<std::unique_ptr<Database>> Database::OpenPostgres(const std::string& dsn,
                                                         PoolLimits limits) {
  auto backend = PostgresBackend();
  if (!backend) return Fail(Wrap("PostgreSQL support", backend.error()));
  auto connect = [dsn, backend = *backend]() -> Result<std::unique_ptr<soci::session>> {
    try {
      auto sql = std::make_unique<soci::session>(*backend, dsn);
      // Stored times are UTC; so is every time the server hands back.
      *sql << "SET TIME ZONE 'UTC'";
      return sql;
    } catch (const std::exception& e) {
      return Fail(TranslateException(e));
    }
  };
  auto db = std::unique_ptr<Database>(
      new Database(Dialect::kPostgres, std::make_unique<Pool>(limits, std::move(connect))));
  auto lease = db->Acquire();
  if (!lease) return Fail(lease.error());
  db->Release(std::move(*lease), false);
  return db;
}

}  // namespace keldra::db
