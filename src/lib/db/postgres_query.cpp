#include "lib/db/postgres_query.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/db/database.h"
#include "lib/db/libpq.h"
#include "lib/db/row.h"

namespace keldra::db {

namespace {

// Type ids of the built-in types (pg_type.oid), fixed since PostgreSQL began.
constexpr Oid kBool = 16;
constexpr Oid kName = 19;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kFloat8 = 701;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;

bool IsTextType(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kName; }

// A real (float4) column is left to text: its shortest text ("0.1") reads as the nearest double,
// as it always did, where the binary value widened would read as 0.10000000149011612.
bool ReadInBinary(Oid t) {
  return IsTextType(t) || t == kBool || t == kInt2 || t == kInt4 || t == kInt8 || t == kFloat8;
}

const LibPq& PQ() {
  static const auto api = LoadLibpq();
  // A PostgreSQL connection exists, so SOCI's backend has loaded this very library.
  if (!api) throw soci::soci_error(api.error().Message());
  return **api;
}

struct ResultCloser {
  void operator()(PGresult* r) const { PQ().clear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// Throws unless the result has the expected status; the message is the server's.
void Check(PGconn* conn, const PGresult* r, ExecStatusType want, std::string_view what) {
  if (r != nullptr && PQ().result_status(r) == want) return;
  const char* message = r != nullptr ? PQ().result_error_message(r) : PQ().error_message(conn);
  throw soci::soci_error(std::string(what) + ": " +
                         std::string(strings::TrimRight(message != nullptr ? message : "")));
}

// The text with ":name" placeholders numbered "$1", "$2", ... in order of first appearance, and
// the names in that order. Quoted text and "::" casts are left alone.
std::string NumberPlaceholders(std::string_view sql, std::vector<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  auto is_name = [](char c, bool first) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (!first && c >= '0' && c <= '9');
  };
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out += "::";
      ++i;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && is_name(sql[i + 1], true)) {
      std::size_t end = i + 1;
      while (end < sql.size() && is_name(sql[end], false)) ++end;
      std::string name(sql.substr(i + 1, end - i - 1));
      std::size_t n = 0;
      while (n < names.size() && names[n] != name) ++n;
      if (n == names.size()) names.push_back(name);
      out += '$';
      out += std::to_string(n + 1);
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

template <typename T>
T BigEndian(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The value at column `i` of the current row; nullopt for NULL. Every value of a day's answer
// comes through here, so the library is looked up once and a non-empty value (every number in
// binary) needs no separate NULL check.
std::optional<std::string_view> Cell(const PostgresRow& r, int i) {
  const LibPq& pq = PQ();
  const int length = pq.getlength(r.Result(), r.Index(), i);
  if (length == 0 && pq.getisnull(r.Result(), r.Index(), i) != 0) return std::nullopt;
  return std::string_view(pq.getvalue(r.Result(), r.Index(), i), static_cast<std::size_t>(length));
}

// A binary value of one of the types ReadInBinary allows, as a number; nullopt for text.
struct BinaryValue {
  bool real = false;
  long long i = 0;
  double d = 0;
};
std::optional<BinaryValue> BinaryNumber(Oid type, std::string_view v, std::string_view column) {
  auto need = [&](std::size_t n) {
    if (v.size() != n) BadColumn(column, "a value of the wrong size");
  };
  switch (type) {
    case kBool:
      need(1);
      return BinaryValue{.i = v[0] != 0 ? 1 : 0};
    case kInt2:
      need(2);
      return BinaryValue{.i = BigEndian<std::int16_t>(v.data())};
    case kInt4:
      need(4);
      return BinaryValue{.i = BigEndian<std::int32_t>(v.data())};
    case kInt8:
      need(8);
      return BinaryValue{.i = BigEndian<std::int64_t>(v.data())};
    case kFloat8:
      need(8);
      return BinaryValue{.real = true,
                         .d = std::bit_cast<double>(BigEndian<std::uint64_t>(v.data()))};
    default:
      return std::nullopt;
  }
}

}  // namespace

struct PostgresStatement {
  std::string name;
  std::vector<std::string> params;
  // Values go as text of types the server infers, as SOCI sends them (Session::PgWrite); else
  // every value is a bigint sent in binary.
  bool text_values = false;
  PostgresColumns columns;
};

class PostgresStatements {
 public:
  explicit PostgresStatements(PGconn* conn) : conn_(conn) {}
  PostgresStatements(const PostgresStatements&) = delete;
  PostgresStatements& operator=(const PostgresStatements&) = delete;

  PGconn* Connection() const { return conn_; }

  // Prepared statements end with their connection: nothing to release here.
  const PostgresStatement& Get(const std::string& sql, bool text_values) {
    // The same text kept both ways is two statements.
    auto& kept = text_values ? kept_text_ : kept_;
    if (auto it = kept.find(sql); it != kept.end()) return it->second;
    // A run still in flight would refuse the prepare.
    Settle();
    PostgresStatement st;
    // Named apart from SOCI's own statements on the same connection ("st_1", ...).
    // Numbered afresh for every attempt: a name a failed attempt left prepared is not reused.
    st.name = "keldra_kept_" + std::to_string(++named_);
    st.text_values = text_values;
    std::string text = NumberPlaceholders(sql, st.params);
    std::vector<Oid> types(st.params.size(), text_values ? 0 : kInt8);
    ResultPtr prepared(PQ().prepare(conn_, st.name.c_str(), text.c_str(),
                                    static_cast<int>(types.size()), types.data()));
    Check(conn_, prepared.get(), PGRES_COMMAND_OK, "cannot prepare statement");
    ResultPtr described(PQ().describe_prepared(conn_, st.name.c_str()));
    Check(conn_, described.get(), PGRES_COMMAND_OK, "cannot describe statement");
    st.columns.binary = true;
    for (int i = 0; i < PQ().nfields(described.get()); ++i) {
      Oid t = PQ().ftype(described.get(), i);
      st.columns.types.push_back(t);
      st.columns.binary = st.columns.binary && ReadInBinary(t);
    }
    return kept.emplace(sql, std::move(st)).first->second;
  }

  // A run sent ahead: the statement and its values.
  void SentAhead(const PostgresStatement& st, const std::vector<std::string>& values) {
    ahead_ = &st;
    ahead_values_ = values;
  }

  // The result of the run sent ahead when it is this statement's with these values (its end
  // read off the connection); else null, once any other run in flight has been dropped.
  PGresult* TakeAhead(const PostgresStatement& st, const std::vector<std::string>& values) {
    if (ahead_ == nullptr) return nullptr;
    if (ahead_ != &st || ahead_values_ != values) {
      Settle();
      return nullptr;
    }
    ahead_ = nullptr;
    PGresult* result = PQ().get_result(conn_);
    while (PGresult* rest = PQ().get_result(conn_)) PQ().clear(rest);
    return result;
  }

  void Settle() {
    if (ahead_ == nullptr) return;
    ahead_ = nullptr;
    while (PGresult* r = PQ().get_result(conn_)) PQ().clear(r);
  }

 private:
  PGconn* conn_;
  const PostgresStatement* ahead_ = nullptr;
  std::vector<std::string> ahead_values_;
  unsigned long long named_ = 0;
  std::unordered_map<std::string, PostgresStatement> kept_;
  std::unordered_map<std::string, PostgresStatement> kept_text_;
};

void DeletePostgresStatements::operator()(PostgresStatements* p) const { delete p; }

void SettleAhead(PostgresStatements* statements) {
  if (statements != nullptr) statements->Settle();
}

PostgresQuery Session::PgKept(const std::string& sql, bool text_values) {
  if (dialect_ != Dialect::kPostgres) throw soci::soci_error("not a PostgreSQL connection");
  if (!*pg_prepared_) {
    auto* backend = static_cast<soci::postgresql_session_backend*>(sql_->get_backend());
    pg_prepared_->reset(new PostgresStatements(backend->conn_));
  }
  return PostgresQuery(**pg_prepared_, (*pg_prepared_)->Get(sql, text_values));
}

PostgresQuery Session::PgQuery(const std::string& sql) { return PgKept(sql, false); }

PostgresQuery Session::PgWrite(const std::string& sql) { return PgKept(sql, true); }

PostgresQuery::PostgresQuery(PostgresStatements& statements, const PostgresStatement& kept)
    : statements_(statements),
      kept_(kept),
      values_(kept.params.size()),
      bound_(kept.params.size(), false),
      row_(nullptr, &kept.columns) {}

PostgresQuery::~PostgresQuery() {
  if (result_ != nullptr) PQ().clear(result_);
}

std::size_t PostgresQuery::Param(const char* name) const {
  std::size_t n = 0;
  while (n < kept_.params.size() && kept_.params[n] != name + (name[0] == ':' ? 1 : 0)) ++n;
  if (n == kept_.params.size()) {
    throw soci::soci_error(std::string("no parameter ") + name + " in statement");
  }
  return n;
}

void PostgresQuery::Bind(const char* name, std::string_view value) {
  const std::size_t n = Param(name);
  if (!kept_.text_values) {
    throw soci::soci_error(std::string("parameter ") + name + " takes an integer");
  }
  values_[n].assign(value);
  bound_[n] = true;
}

void PostgresQuery::Bind(const char* name, long long value) {
  const std::size_t n = Param(name);
  if (kept_.text_values) {
    values_[n] = std::to_string(value);
    bound_[n] = true;
    return;
  }
  values_[n].resize(8);
  std::int64_t v = value;
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(values_[n].data(), &v, 8);
  bound_[n] = true;
}

void PostgresQuery::CheckBound() const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (!bound_[i]) throw soci::soci_error("parameter :" + kept_.params[i] + " is not bound");
  }
}

// Runs the statement (or sends it, with `wait` false) with the values bound.
PGresult* PostgresQuery::Send(bool wait) {
  CheckBound();
  std::vector<const char*> values(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) values[i] = values_[i].c_str();
  // Text values end at their terminating zero: no lengths, no formats.
  std::vector<int> lengths;
  std::vector<int> formats;
  if (!kept_.text_values) {
    lengths.assign(values_.size(), 8);
    formats.assign(values_.size(), 1);
  }
  PGconn* conn = statements_.Connection();
  const int n = static_cast<int>(values.size());
  const int binary = kept_.columns.binary ? 1 : 0;
  const int* lengths_or_null = lengths.empty() ? nullptr : lengths.data();
  const int* formats_or_null = formats.empty() ? nullptr : formats.data();
  if (wait) {
    return PQ().exec_prepared(conn, kept_.name.c_str(), n, values.data(), lengths_or_null,
                              formats_or_null, binary);
  }
  if (PQ().send_query_prepared(conn, kept_.name.c_str(), n, values.data(), lengths_or_null,
                               formats_or_null, binary) != 0) {
    statements_.SentAhead(kept_, values_);
  }
  // Not sent: the next page runs it as usual, and reports any failure of the connection.
  return nullptr;
}

void PostgresQuery::SendAhead() {
  if (result_ != nullptr) return;
  CheckBound();
  statements_.Settle();
  (void)Send(false);
}

bool PostgresQuery::Next() {
  if (result_ == nullptr) {
    CheckBound();
    PGconn* conn = statements_.Connection();
    result_ = statements_.TakeAhead(kept_, values_);
    if (result_ == nullptr) result_ = Send(true);
    // A statement without columns (a write) answers with no rows at all.
    const bool rowless = kept_.columns.types.empty() && result_ != nullptr &&
                         PQ().result_status(result_) == PGRES_COMMAND_OK;
    if (!rowless) {
      Check(conn, result_, PGRES_TUPLES_OK,
            kept_.columns.types.empty() ? "cannot run statement" : "cannot read rows");
    }
    rows_ = PQ().ntuples(result_);
    row_.result_ = result_;
  }
  if (row_.row_ + 1 >= rows_) return false;
  ++row_.row_;
  return true;
}

bool IsNull(const PostgresRow& r, std::size_t i) {
  return PQ().getisnull(r.Result(), r.Index(), static_cast<int>(i)) != 0;
}

std::optional<long long> OptInt(const PostgresRow& r, std::size_t index, std::string_view column) {
  const auto cell = Cell(r, static_cast<int>(index));
  if (!cell) return std::nullopt;
  const std::string_view v = *cell;
  if (r.Columns().binary) {
    if (auto n = BinaryNumber(r.Columns().types[index], v, column)) {
      return n->real ? std::llround(n->d) : n->i;
    }
  }
  return IntFromText(v, column);
}

std::optional<double> OptReal(const PostgresRow& r, std::size_t index, std::string_view column) {
  const auto cell = Cell(r, static_cast<int>(index));
  if (!cell) return std::nullopt;
  const std::string_view v = *cell;
  if (r.Columns().binary) {
    if (auto n = BinaryNumber(r.Columns().types[index], v, column)) {
      return n->real ? n->d : static_cast<double>(n->i);
    }
  }
  return RealFromText(v, column);
}

std::optional<std::string> OptText(const PostgresRow& r, std::size_t index,
                                   std::string_view column) {
  const auto cell = Cell(r, static_cast<int>(index));
  if (!cell) return std::nullopt;
  const std::string_view v = *cell;
  if (r.Columns().binary) {
    const Oid type = r.Columns().types[index];
    // As a soci::row reads a boolean column: "t" or "f".
    if (type == kBool) return std::string(v.size() == 1 && v[0] != 0 ? "t" : "f");
    if (auto n = BinaryNumber(type, v, column)) {
      return n->real ? fmt::format("{}", n->d) : std::to_string(n->i);
    }
  }
  return std::string(v);
}

}  // namespace keldra::db
