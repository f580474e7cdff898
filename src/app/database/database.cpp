/*
 * Opens the process's database by type and, for PostgreSQL, keeps trying while the failure looks
 * temporary. Initialize picks the engine; OpenPostgres runs the retry loop around policy.open and
 * asks IsTransient, which judges by the error's text alone, whether to go on. Error wording
 * therefore matters: wrapping has to keep the driver's message, or the retry decision changes.
 */
#include "app/database/database.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include "app/config/names.h"
#include "lib/base/strings.h"

namespace keldra::app::database {

using namespace std::chrono_literals;

namespace {

// Duration text as an operator reads it in the log: 1s, 2s, 10s, 1.5s, 250ms.
std::string DurationText(std::chrono::nanoseconds d) {
  // Anything finer than a millisecond is cut off first, so 999999 ns prints as "0s", while 1500 ms
  // fails the whole-second test and prints as "1.5s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return std::to_string(ms) + "ms";
}

void WarnToStderr(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 19 characters and a terminating zero, which fits in 32.
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

Result<std::unique_ptr<db::Database>> OpenPostgresOnce(const std::string& dsn) {
  if (dsn.empty()) {
    // This text matches no transient phrase, so a missing DSN is reported at once instead of being
    // retried.
    return Failf(
        "{} is required for postgres (e.g. host=localhost user=stats password=... "
        "dbname=keldra port=5432 sslmode=disable)",
        config::var::kDBDSN);
  }
  auto db = db::Database::OpenPostgres(dsn, PostgresPoolLimits());
  if (!db) return Fail(Wrap("failed to connect to PostgreSQL database", db.error()));
  return db;
}

}  // namespace

db::PoolLimits PostgresPoolLimits() {
  return db::PoolLimits{.max_open = 10, .max_idle = 2, .idle_timeout = 2min, .max_lifetime = 5min};
}

bool IsTransient(const Error& err) {
  // Both lists are matched against lowercased text, so new phrases must be written in lowercase.
  std::string msg = strings::ToLower(err.Message());
  if (msg.empty()) return false;
  static const char* const kPermanent[] = {
      "password authentication failed",
      "authentication failed",
      "role \"",
      "does not exist",
      "invalid dsn",
      "cannot parse",
      "ssl is not enabled",
      "no pg_hba.conf entry",
  };
  // Permanent phrases are checked first, so they win when a message contains both kinds.
  for (const char* p : kPermanent) {
    if (strings::Contains(msg, p)) return false;
  }
  static const char* const kTransient[] = {
      "not yet accepting connections",
      "the database system is starting up",
      "connection refused",
      "connection reset",
      "no such host",
      "i/o timeout",
      "timeout",
      "dial tcp",
      "econnrefused",
      "server closed the connection",
      "network is unreachable",
      "no route to host",
      // libpq's words for a host name that does not resolve (yet): in a compose stack the
      // database's name appears only once its container is up.
      "could not translate host name",
      "temporary failure in name resolution",
  };
  for (const char* p : kTransient) {
    if (strings::Contains(msg, p)) return true;
  }
  // An unrecognised message counts as permanent, so it ends the retries.
  return false;
}

Result<std::unique_ptr<db::Database>> OpenPostgres(const std::string& dsn, RetryPolicy policy) {
  // policy is a copy, so filling in the missing functions leaves the caller's object alone.
  if (!policy.sleep)
    policy.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!policy.warn) policy.warn = WarnToStderr;
  if (!policy.open) policy.open = OpenPostgresOnce;
  std::chrono::nanoseconds wait = policy.first_wait;
  for (int attempt = 1;; ++attempt) {
    auto db = policy.open(dsn);
    if (db) return db;
    // Checked before warning and sleeping, so the last failure returns without a wait: 24 attempts
    // mean 23 waits. Even with attempts at 0 one connection is tried.
    if (attempt >= policy.attempts || !IsTransient(db.error())) return db;
    policy.warn(fmt::format("[WARN] database: connection attempt {}/{} failed ({}); retrying in {}",
                            attempt, policy.attempts, db.error().Message(), DurationText(wait)));
    policy.sleep(wait);
    // The defaults give 1, 2, 4, 8 and then 10 s, since 16 is capped. The cap does not apply to
    // first_wait itself.
    wait = std::min(wait * 2, policy.max_wait);
  }
}

Result<std::unique_ptr<db::Database>> Initialize(std::string_view type, const std::string& dsn) {
  if (type == "sqlite") {
    std::string file = dsn.empty() ? "stats.db" : dsn;
    auto db = db::Database::OpenSQLite(file);
    if (!db) return Fail(Wrap("failed to connect to SQLite database", db.error()));
    return db;
  }
  if (type == "postgres") return OpenPostgres(dsn);
  return Failf("unsupported database type: {} (supported: sqlite, postgres)", type);
}

}  // namespace keldra::app::database
