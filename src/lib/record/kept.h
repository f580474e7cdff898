#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/db/database.h"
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

}  // namespace keldra::record
