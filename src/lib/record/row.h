#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/record/field.h"

// A record's storage, from its field table: the columns of its table description, the column
// lists of its statements, its values bound to them, and its reading from a result row. Every
// list is in table order, and a statement's column list and its bindings are made from the same
// fields with the same `skip` flags, so that they cannot disagree.
namespace keldra::record {

namespace detail {

template <typename Fn>
constexpr void ForEachColumn(const auto& fields, Fn&& fn) {
  ForEach(fields, [&](const auto& f) {
    if constexpr (std::decay_t<decltype(f)>::kIsColumn) fn(f);
  });
}

}  // namespace detail

// The columns of the record's table description, for db::Table::columns.
template <typename R>
std::vector<db::Column> Columns() {
  std::vector<db::Column> out;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto& f) {
    using C = typename std::decay_t<decltype(f)>::Codec;
    out.push_back(db::Column{.name = std::string(f.name),
                             .type = C::ColumnType(),
                             .not_null = f.Has(kNotNull),
                             .auto_increment = f.Has(kAutoIncrement)});
  });
  return out;
}

// The columns marked kKey, for db::Table::primary_key.
template <typename R>
std::vector<std::string> PrimaryKey() {
  std::vector<std::string> out;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto& f) {
    if (f.Has(kKey)) out.emplace_back(f.name);
  });
  return out;
}

// The column names, leaving out those with any of the `skip` flags.
template <typename R>
std::vector<std::string> ColumnNames(unsigned skip = 0) {
  std::vector<std::string> out;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto& f) {
    if (!f.Has(skip)) out.emplace_back(f.name);
  });
  return out;
}

// How many columns the record has.
template <typename R>
constexpr std::size_t ColumnCount() {
  std::size_t n = 0;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto&) { ++n; });
  return n;
}

// The SELECT list of every column, "a, b, c", in the order ReadRow reads them. With a qualifier
// ("t.") each name is qualified; with an alias prefix ("u_") each is renamed "t.a AS u_a".
template <typename R>
std::string SelectList(std::string_view qualifier = "", std::string_view alias_prefix = "") {
  std::string out;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto& f) {
    if (!out.empty()) out += ", ";
    out.append(qualifier).append(f.name);
    if (!alias_prefix.empty()) out.append(" AS ").append(alias_prefix).append(f.name);
  });
  return out;
}

// INSERT INTO table (columns) VALUES (:columns), of the columns without `skip` flags (by default
// all but the numbered one, which the database gives).
template <typename R>
std::string InsertSQL(std::string_view table, unsigned skip = kAutoIncrement) {
  return db::InsertSQL(table, ColumnNames<R>(skip));
}

// The insert, and on a conflict over `conflict` an update of every inserted column that is
// neither key nor insert-only; with `update` false, DO NOTHING.
template <typename R>
std::string UpsertSQL(std::string_view table, const std::vector<std::string>& conflict,
                      bool update = true, unsigned skip = kAutoIncrement) {
  std::vector<std::string> set;
  if (update) set = ColumnNames<R>(skip | kKey | kInsertOnly);
  return db::UpsertSQL(table, ColumnNames<R>(skip), conflict, set);
}

// UPDATE table SET every column that is neither key nor insert-only WHERE `where`; bound with
// Write(..., skip) where `skip` leaves out what neither the SET list nor `where` names.
template <typename R>
std::string UpdateSQL(std::string_view table, std::string_view where) {
  return db::UpdateSQL(table, ColumnNames<R>(kKey | kAutoIncrement | kInsertOnly), where);
}

// One column's value as it is bound: converted to a type SOCI binds, with its indicator.
template <typename T>
struct Bound {
  std::string_view name;
  unsigned flags = 0;
  T value;
  soci::indicator ind = soci::i_ok;
};

// The record's column values, bound by ColumnNames' names in a statement through Use.
template <typename R>
auto Values(const R& r) {
  return std::apply(
      [&](const auto&... f) {
        return std::tuple_cat([&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          if constexpr (F::kIsColumn) {
            using C = typename F::Codec;
            const auto& v = r.*(field.member);
            using T = decltype(C::Store(v));
            return std::tuple<Bound<T>>{Bound<T>{field.name, field.flags, C::Store(v),
                                                 C::IsNull(v) ? soci::i_null : soci::i_ok}};
          } else {
            return std::tuple<>{};
          }
        }(f)...);
      },
      FieldsOf<R>());
}

// Binds the values to a statement by name, leaving out those with any of the `skip` flags: the
// statement names exactly ColumnNames<R>(skip) (and any values it binds itself).
template <typename Tuple>
void Use(soci::statement& st, Tuple& values, unsigned skip = 0) {
  std::apply(
      [&](auto&... b) {
        auto use = [&](auto& bound) {
          if ((bound.flags & skip) == 0) {
            st.exchange(soci::use(bound.value, bound.ind, std::string(bound.name)));
          }
        };
        (use(b), ...);
      },
      values);
}

// Runs a statement over the record's columns without `skip` flags (see Use), and any values it
// binds besides (`extra`, made by soci::use), and returns the rows it changed, or stores the
// value of its RETURNING clause in `returning`. SOCI failures throw, for the surrounding lease
// (db::Database::With) to turn into an error.
template <typename R, typename... Extra>
long long Write(db::Session& s, const std::string& sql, const R& r, unsigned skip = 0,
                long long* returning = nullptr, Extra&&... extra) {
  auto values = Values(r);
  soci::statement st(s.Sql());
  Use(st, values, skip);
  (st.exchange(std::forward<Extra>(extra)), ...);
  if (returning != nullptr) st.exchange(soci::into(*returning));
  long long changed = s.Run(st, sql);
  return returning != nullptr ? 1 : changed;
}

// Reads a row of a SELECT that lists the record's columns as SelectList does, from column
// `first` on. Columns are taken by position, not looked up by name: the list and the reading
// follow from the same table.
template <typename R, typename Row>
void ReadRowInto(const Row& row, R& out, std::size_t first = 0) {
  std::size_t i = first;
  detail::ForEachColumn(FieldsOf<R>(), [&](const auto& f) {
    using C = typename std::decay_t<decltype(f)>::Codec;
    C::Load(row, i++, f.name, out.*(f.member));
  });
}

template <typename R, typename Row = soci::row>
R ReadRow(const Row& row) {
  R out{};
  ReadRowInto(row, out);
  return out;
}

}  // namespace keldra::record
