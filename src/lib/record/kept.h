#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/db/database.h"
#include "lib/db/kept_bind.h"
#include "lib/record/row.h"

// Lookups through statements a connection keeps prepared.
namespace keldra::record {

// The first row of `sql` as a record, or nullopt, through the statement the connection keeps
// prepared for that text (Session::Query, Session::PgQuery): for lookups that run on every
// request, where SOCI would prepare and release the statement each time (two round trips more
// on PostgreSQL than the run itself). The text must come from a fixed set and select the
// record's columns as SelectList does; its values are integers bound by name.
template <typename R>
std::optional<R> FirstKept(db::Session& s, const std::string& sql,
                           std::initializer_list<std::pair<const char*, long long>> values) {
  auto first = [&](auto&& q) -> std::optional<R> {
    for (const auto& [name, value] : values) q.Bind(name, value);
    if (!q.Next()) return std::nullopt;
    return ReadRow<R>(q.Row());
  };
  if (s.IsPostgres()) return first(s.PgQuery(sql));
  return first(s.Query(sql));
}

// Every row of `sql` as a record, into `out` (emptied first, its room kept), through the kept
// statement: for reads of thousands of rows that run again and again. The text is fixed and
// selects the record's columns as SelectList does.
template <typename R>
void AllKept(db::Session& s, const std::string& sql, std::vector<R>& out) {
  out.clear();
  auto all = [&](auto&& q) {
    while (q.Next()) out.push_back(ReadRow<R>(q.Row()));
  };
  if (s.IsPostgres()) return all(s.PgQuery(sql));
  all(s.Query(sql));
}

// Runs a write over the record's columns without `skip` flags, as Write does, through the
// statement an SQLite connection keeps prepared for `sql` (Session::Query): for writes that run
// for every replicated entry, where SOCI would prepare the statement afresh each time. An empty
// value the codec stores as NULL is bound as NULL. The text comes from a fixed set (UpsertSQL,
// InsertSQL of the record). On PostgreSQL it is Write. Failures throw, for the lease to turn
// into an error.
template <typename R>
void WriteKept(db::Session& s, const std::string& sql, const R& r, unsigned skip = 0) {
  if (s.IsPostgres()) {
    Write(s, sql, r, skip);
    return;
  }
  auto values = Values(r);
  // The parameter names as the statement spells them, made once per record type.
  static const std::vector<std::string> names = std::apply(
      [](const auto&... b) { return std::vector<std::string>{":" + std::string(b.name)...}; },
      values);
  db::SQLiteQuery q = s.Query(sql);
  std::size_t i = 0;
  std::apply(
      [&](const auto&... b) {
        auto bind = [&](const auto& bound) {
          const char* name = names[i++].c_str();
          using T = std::decay_t<decltype(bound.value)>;
          if ((bound.flags & skip) != 0) return;
          if (bound.ind == soci::i_null) {
            db::BindNull(q, name);
          } else if constexpr (std::is_same_v<T, double>) {
            db::BindReal(q, name, bound.value);
          } else {
            q.Bind(name, bound.value);
          }
        };
        (bind(b), ...);
      },
      values);
  while (q.Next()) {
  }
}

}  // namespace keldra::record
