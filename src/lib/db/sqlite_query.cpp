/*
 * Runs SQLite statements directly on the connection inside a SOCI session and reads their rows by
 * column position. Session::Query looks the text up in the connection's PreparedStatements,
 * preparing it on first use, and wraps the handle in an SQLiteQuery. The caller then binds, calls
 * Next until it returns false, and reads Row in between through the Opt functions. The destructor
 * makes the statement ready for its next run. Failures reported by SQLite are thrown as
 * soci::soci_error.
 */
#include "lib/db/sqlite_query.h"
#include "lib/db/kept_bind.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/db/database.h"
#include "lib/db/row.h"

namespace keldra::db {

using sqlite_api::sqlite3;
using sqlite_api::sqlite3_stmt;

namespace {

[[noreturn]] void Failed(sqlite3* db, std::string_view what) {
  throw soci::soci_error(std::string(what) + ": " + sqlite_api::sqlite3_errmsg(db));
}

std::string_view ColumnText(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(st, i));
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
  int size = sqlite_api::sqlite3_column_bytes(st, i);
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<size_t>(size));
}

}  // namespace

// Owns one connection's statements, keyed by their exact text, and finalizes them on destruction,
// which must come while the connection is still open. Copying is disabled because two owners would
// finalize the same handles twice.
class PreparedStatements {
 public:
  explicit PreparedStatements(sqlite3* db) : db_(db) {}
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements() {
    for (auto& [sql, st] : kept_) sqlite_api::sqlite3_finalize(st);
  }

  sqlite3* Connection() const { return db_; }

  // Returns the same handle each time for the same text, so two live queries with equal text on
  // one connection would share one cursor and one set of bindings; finish the first before
  // starting the second. Texts that differ even in spacing are prepared separately. Nothing is
  // evicted, so values belong in parameters rather than in the text.
  sqlite3_stmt* Get(const std::string& sql) {
    if (auto it = kept_.find(sql); it != kept_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite_api::sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      // After a failed prepare the handle is null, and finalizing null does nothing. The failed
      // text is not kept, so a later call tries it again.
      sqlite_api::sqlite3_finalize(st);
      Failed(db_, "cannot prepare statement");
    }
    kept_.emplace(sql, st);
    return st;
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

Database::Lease::Lease() = default;

// The explicit resets fix the order whatever the order of the members: kept statements go first,
// and the session they were prepared on goes last.
Database::Lease::~Lease() {
  prepared.reset();
  pg_prepared.reset();
  sql.reset();
}

SQLiteQuery Session::Query(const std::string& sql) {
  if (dialect_ != Dialect::kSQLite) throw soci::soci_error("kept statements are SQLite's only");
  // The holder is created at the first query on a connection, so a connection that never uses this
  // path has none.
  if (!*prepared_) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(sql_->get_backend());
    *prepared_ = std::make_unique<PreparedStatements>(backend->conn_);
  }
  return SQLiteQuery((*prepared_)->Get(sql));
}

// Both calls are needed: a reset ends the run, even one left before its last row, but keeps the
// bound values, which would otherwise carry over into the next run.
SQLiteQuery::~SQLiteQuery() {
  sqlite_api::sqlite3_reset(row_.Handle());
  sqlite_api::sqlite3_clear_bindings(row_.Handle());
}

namespace {

// The position of the named parameter; a name the statement lacks throws.
int ParameterIndex(sqlite3_stmt* st, const char* name) {
  // SQLite numbers parameters from 1 and returns 0 for an unknown name, so 0 is free to mean
  // absence. The name is passed with its leading colon.
  int index = sqlite_api::sqlite3_bind_parameter_index(st, name);
  if (index == 0) throw soci::soci_error(std::string("no parameter ") + name + " in statement");
  return index;
}

void CheckBind(sqlite3_stmt* st, int rc) {
  if (rc != SQLITE_OK) Failed(sqlite_api::sqlite3_db_handle(st), "cannot bind value");
}

}  // namespace

// Values must be bound before the first Next, since SQLite rejects a bind on a statement that is
// already running.
void SQLiteQuery::Bind(const char* name, long long value) {
  sqlite3_stmt* st = row_.Handle();
  CheckBind(st, sqlite_api::sqlite3_bind_int64(st, ParameterIndex(st, name), value));
}

void BindReal(SQLiteQuery& q, const char* name, double value) {
  sqlite3_stmt* st = q.Row().Handle();
  CheckBind(st, sqlite_api::sqlite3_bind_double(st, ParameterIndex(st, name), value));
}

void BindNull(SQLiteQuery& q, const char* name) {
  sqlite3_stmt* st = q.Row().Handle();
  CheckBind(st, sqlite_api::sqlite3_bind_null(st, ParameterIndex(st, name)));
}

// SQLITE_TRANSIENT, spelled with the namespace SOCI puts SQLite's declarations in: SQLite copies
// the text, which need not outlive the call.
const auto kCopyText = reinterpret_cast<sqlite_api::sqlite3_destructor_type>(-1);

void SQLiteQuery::Bind(const char* name, std::string_view value) {
  sqlite3_stmt* st = row_.Handle();
  CheckBind(st, sqlite_api::sqlite3_bind_text(st, ParameterIndex(st, name), value.data(),
                                              static_cast<int>(value.size()), kCopyText));
}

bool SQLiteQuery::Next() {
  sqlite3_stmt* st = row_.Handle();
  int rc = sqlite_api::sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A statement without result columns, such as an insert, gets the message about running; one
  // that yields rows gets the message about reading.
  Failed(sqlite_api::sqlite3_db_handle(st),
         sqlite_api::sqlite3_column_count(st) == 0 ? "cannot run statement" : "cannot read rows");
}

bool IsNull(const SQLiteRow& r, std::size_t i) {
  return sqlite_api::sqlite3_column_type(r.Handle(), static_cast<int>(i)) == SQLITE_NULL;
}

namespace {

// The column's value through the conversion for the storage class SQLite keeps it in.
template <typename T, typename FromInt, typename FromReal, typename FromText>
std::optional<T> Convert(const SQLiteRow& r, std::size_t index, FromInt from_int,
                         FromReal from_real, FromText from_text) {
  sqlite3_stmt* st = r.Handle();
  const int i = static_cast<int>(index);
  // The column's value is looked up once and read as it is: every sqlite3_column_* call looks
  // the column up again, and a day's answer reads tens of thousands of columns. The value is
  // used on this thread before the statement moves on, as SQLite asks of such values.
  sqlite_api::sqlite3_value* v = sqlite_api::sqlite3_column_value(st, i);
  switch (sqlite_api::sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return from_int(sqlite_api::sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return from_real(sqlite_api::sqlite3_value_double(v));
    // Text and blobs both arrive here, so a caller that must tell them apart checks the type
    // beforehand.
    default:
      return from_text(ColumnText(st, i));
  }
}

}  // namespace

// A real is rounded to the nearest integer, halves away from zero: 2.5 gives 3 and -2.5 gives -3.
// Text is parsed, with the column name passed along for the parser.
std::optional<long long> OptInt(const SQLiteRow& r, std::size_t index, std::string_view column) {
  return Convert<long long>(
      r, index, [](long long v) { return v; }, [](double v) { return std::llround(v); },
      [&](std::string_view s) { return IntFromText(s, column); });
}

std::optional<double> OptReal(const SQLiteRow& r, std::size_t index, std::string_view column) {
  return Convert<double>(
      r, index, [](long long v) { return static_cast<double>(v); }, [](double v) { return v; },
      [&](std::string_view s) { return RealFromText(s, column); });
}

std::optional<std::string> OptText(const SQLiteRow& r, std::size_t index, std::string_view column) {
  // Checked ahead of Convert, whose default case would take a blob's bytes as text.
  if (sqlite_api::sqlite3_column_type(r.Handle(), static_cast<int>(index)) == SQLITE_BLOB) {
    BadColumn(column, "text");
  }
  return Convert<std::string>(
      r, index, [](long long v) { return std::to_string(v); },
      [](double v) { return fmt::format("{}", v); },
      [](std::string_view s) { return std::string(s); });
}

}  // namespace keldra::db
