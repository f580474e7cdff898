#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

// Long reads on PostgreSQL without the general binding layer, the counterpart of sqlite_query.h:
// SOCI prepares a statement for every run and releases it afterwards (a round trip each), and
// hands every value back as text to be parsed again. Here a statement is prepared once per
// connection and kept with it, its parameters go out and its rows come back in binary, and the
// rows are read straight from the result.
namespace keldra::db {

// The statements one PostgreSQL connection keeps prepared, by their text, and one of them.
class PostgresStatements;
struct PostgresStatement;
struct DeletePostgresStatements {
  void operator()(PostgresStatements* p) const;
};
// Waits for and drops the rows of a run sent ahead (PostgresQuery::SendAhead) that nobody took,
// so that the connection can run something else; nothing when none is in flight.
void SettleAhead(PostgresStatements* statements);

// How a kept statement's columns come back: in binary when every column is of a type read here,
// else all as text (a column of another type, from a database made by an older version).
struct PostgresColumns {
  bool binary = false;
  std::vector<unsigned> types;  // the columns' type ids
};

// The current row of a PostgresQuery, read by column position with the same conversions as a
// soci::row (see row.h), so that readers written for one read the other alike.
class PostgresRow {
 public:
  PostgresRow(const pg_result* result, const PostgresColumns* columns)
      : result_(result), columns_(columns) {}
  const pg_result* Result() const { return result_; }
  const PostgresColumns& Columns() const { return *columns_; }
  int Index() const { return row_; }

 private:
  friend class PostgresQuery;
  const pg_result* result_;
  const PostgresColumns* columns_;
  int row_ = -1;
};

bool IsNull(const PostgresRow& r, std::size_t index);
std::optional<long long> OptInt(const PostgresRow& r, std::size_t index, std::string_view column);
std::optional<double> OptReal(const PostgresRow& r, std::size_t index, std::string_view column);
std::optional<std::string> OptText(const PostgresRow& r, std::size_t index,
                                   std::string_view column);

// One run of a kept statement: values are bound by name (":name" in the text, as everywhere
// else), the statement runs at the first Next, and its rows are then stepped through. Failures
// throw soci::soci_error, for the lease (Database::With/Read) to turn into an error.
class PostgresQuery {
 public:
  PostgresQuery(const PostgresQuery&) = delete;
  PostgresQuery& operator=(const PostgresQuery&) = delete;
  ~PostgresQuery();

  // Binds a value to the named parameter; a name the statement lacks throws. Text only binds
  // to a statement whose values go as text (Session::PgWrite).
  void Bind(const char* name, long long value);
  void Bind(const char* name, std::string_view value);
  // Runs the statement on the first call; steps to the next row; false once there is none. A
  // run of the same statement with the same values sent ahead on this connection is taken
  // instead of running it again.
  bool Next();
  // Sends the run with the values bound so far and returns without waiting for its rows: the
  // next query of the same statement and values on this connection (the next page of a long
  // read) takes them, so the database works on them while the caller works on the last page.
  // Anything else run on the connection, and giving the connection back, first waits for them
  // and drops them. Call it instead of Next.
  void SendAhead();
  const PostgresRow& Row() const { return row_; }

 private:
  friend class Session;
  PostgresQuery(PostgresStatements& statements, const PostgresStatement& kept);
  std::size_t Param(const char* name) const;
  void CheckBound() const;
  pg_result* Send(bool wait);

  PostgresStatements& statements_;
  const PostgresStatement& kept_;
  // Each parameter's 8 bytes in network order, or its text.
  std::vector<std::string> values_;
  std::vector<bool> bound_;
  pg_result* result_ = nullptr;
  int rows_ = 0;
  PostgresRow row_;
};

}  // namespace keldra::db
