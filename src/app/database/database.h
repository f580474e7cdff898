#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/db/database.h"

namespace keldra::app::database {

// Opens the process's database: "sqlite" (the file named by dsn, "stats.db" when empty) or
// "postgres" (retrying while the server is still coming up). The type must match exactly.
Result<std::unique_ptr<db::Database>> Initialize(std::string_view type, const std::string& dsn);

// How the PostgreSQL open retries; the defaults are the server's, tests shorten them.
struct RetryPolicy {
  int attempts = 24;
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds max_wait = std::chrono::seconds(10);
  // Waits between attempts; a plain sleep in the server.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Receives each retry warning line; standard error with a date and time in the server.
  std::function<void(const std::string&)> warn;
  // One connection attempt; the real one in the server.
  std::function<Result<std::unique_ptr<db::Database>>(const std::string& dsn)> open;
};

Result<std::unique_ptr<db::Database>> OpenPostgres(const std::string& dsn, RetryPolicy policy = {});

// Whether a failed connection attempt is worth repeating: the server is starting, unreachable
// or refused the connection. Authentication, missing roles or databases, malformed settings and
// refused TLS are not.
bool IsTransient(const Error& err);

// The pool limits of the PostgreSQL handle.
db::PoolLimits PostgresPoolLimits();

}  // namespace keldra::app::database
