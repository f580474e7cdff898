#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sqlite_api {
struct sqlite3_stmt;
}  // namespace sqlite_api

// Long reads on SQLite without the general binding layer: a day of samples is thousands of rows,
// and handing every column of every row through SOCI's type-erased row costs several times what
// SQLite itself spends on them. The statement is prepared once per connection and kept with it.
namespace keldra::db {

// The current row of an SQLiteQuery, read by column position with the same conversions as a
// soci::row (see row.h), so that readers written for one read the other alike.
class SQLiteRow {
 public:
  explicit SQLiteRow(sqlite_api::sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite_api::sqlite3_stmt* Handle() const { return stmt_; }

 private:
  sqlite_api::sqlite3_stmt* stmt_;
};

bool IsNull(const SQLiteRow& r, std::size_t index);
std::optional<long long> OptInt(const SQLiteRow& r, std::size_t index, std::string_view column);
std::optional<double> OptReal(const SQLiteRow& r, std::size_t index, std::string_view column);
std::optional<std::string> OptText(const SQLiteRow& r, std::size_t index, std::string_view column);

// The statements one SQLite connection keeps prepared, by their text. They are finalized before
// the connection closes (SQLite refuses to close a connection with live statements).
class PreparedStatements;

// One run of a kept statement. Leaving it resets the statement and clears its values, ready for
// the next run on the same connection. SQLite failures throw soci::soci_error, for the lease
// (Database::With/Read) to turn into an error.
class SQLiteQuery {
 public:
  SQLiteQuery(const SQLiteQuery&) = delete;
  SQLiteQuery& operator=(const SQLiteQuery&) = delete;
  ~SQLiteQuery();

  // Binds a value to the named parameter (":name"); a name the statement lacks throws.
  void Bind(const char* name, long long value);
  void Bind(const char* name, std::string_view value);
  // Steps to the next row; false once there is none.
  bool Next();
  const SQLiteRow& Row() const { return row_; }

 private:
  friend class Session;
  explicit SQLiteQuery(sqlite_api::sqlite3_stmt* stmt) : row_(stmt) {}
  SQLiteRow row_;
};

}  // namespace keldra::db
