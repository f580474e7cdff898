#include "lib/db/sqlite_query.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/db/database.h"

namespace keldra::db {

using sqlite_api::sqlite3;
using sqlite_api::sqlite3_stmt;

namespace {

[[noreturn]] void Bad(std::string_view column, std::string_view what) {
  throw soci::soci_error("column " + std::string(column) + ": cannot read " + std::string(what));
}

[[noreturn]] void Failed(sqlite3* db, std::string_view what) {
  throw soci::soci_error(std::string(what) + ": " + sqlite_api::sqlite3_errmsg(db));
}

std::string_view ColumnText(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(st, i));
  int size = sqlite_api::sqlite3_column_bytes(st, i);
  return text == nullptr ? std::string_view() : std::string_view(text, static_cast<size_t>(size));
}

}  // namespace

class PreparedStatements {
 public:
  explicit PreparedStatements(sqlite3* db) : db_(db) {}
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements() {
    for (auto& [sql, st] : kept_) sqlite_api::sqlite3_finalize(st);
  }

  sqlite3* Connection() const { return db_; }

  sqlite3_stmt* Get(const std::string& sql) {
    if (auto it = kept_.find(sql); it != kept_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite_api::sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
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

Database::Lease::~Lease() {
  prepared.reset();
  sql.reset();
}

SQLiteQuery Session::Query(const std::string& sql) {
  if (dialect_ != Dialect::kSQLite) throw soci::soci_error("kept statements are SQLite's only");
  if (!*prepared_) {
    auto* backend = static_cast<soci::sqlite3_session_backend*>(sql_->get_backend());
    *prepared_ = std::make_unique<PreparedStatements>(backend->conn_);
  }
  return SQLiteQuery((*prepared_)->Get(sql));
}

SQLiteQuery::~SQLiteQuery() {
  sqlite_api::sqlite3_reset(row_.Handle());
  sqlite_api::sqlite3_clear_bindings(row_.Handle());
}

void SQLiteQuery::Bind(const char* name, long long value) {
  sqlite3_stmt* st = row_.Handle();
  int index = sqlite_api::sqlite3_bind_parameter_index(st, name);
  if (index == 0) throw soci::soci_error(std::string("no parameter ") + name + " in statement");
  if (sqlite_api::sqlite3_bind_int64(st, index, value) != SQLITE_OK) {
    Failed(sqlite_api::sqlite3_db_handle(st), "cannot bind value");
  }
}

bool SQLiteQuery::Next() {
  sqlite3_stmt* st = row_.Handle();
  int rc = sqlite_api::sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Failed(sqlite_api::sqlite3_db_handle(st), "cannot read rows");
}

bool IsNull(const SQLiteRow& r, std::size_t i) {
  return sqlite_api::sqlite3_column_type(r.Handle(), static_cast<int>(i)) == SQLITE_NULL;
}

std::optional<long long> OptInt(const SQLiteRow& r, std::size_t index, std::string_view column) {
  sqlite3_stmt* st = r.Handle();
  const int i = static_cast<int>(index);
  switch (sqlite_api::sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return sqlite_api::sqlite3_column_int64(st, i);
    case SQLITE_FLOAT:
      return std::llround(sqlite_api::sqlite3_column_double(st, i));
    default: {
      std::string_view s = ColumnText(st, i);
      if (s == "t" || s == "true") return 1;
      if (s == "f" || s == "false") return 0;
      long long v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return v;
      double d = 0;
      auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (dec == std::errc() && dend == s.data() + s.size()) return std::llround(d);
      Bad(column, "an integer from \"" + std::string(s) + "\"");
    }
  }
}

std::optional<double> OptReal(const SQLiteRow& r, std::size_t index, std::string_view column) {
  sqlite3_stmt* st = r.Handle();
  const int i = static_cast<int>(index);
  switch (sqlite_api::sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_FLOAT:
      return sqlite_api::sqlite3_column_double(st, i);
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite_api::sqlite3_column_int64(st, i));
    default: {
      std::string_view s = ColumnText(st, i);
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc() && end == s.data() + s.size()) return d;
      Bad(column, "a number from \"" + std::string(s) + "\"");
    }
  }
}

std::optional<std::string> OptText(const SQLiteRow& r, std::size_t index, std::string_view column) {
  sqlite3_stmt* st = r.Handle();
  const int i = static_cast<int>(index);
  switch (sqlite_api::sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return std::to_string(sqlite_api::sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite_api::sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return std::string(ColumnText(st, i));
    default:
      Bad(column, "text");
  }
}

}  // namespace keldra::db
