#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/record/row.h"

// Checks that a stored record's column list, its bindings and its row reading line up: a record
// with a different value in every column goes in and must come back column for column.
namespace keldra::testing {

namespace detail {

template <typename M>
void SetDistinct(M& v, int n) {
  if constexpr (std::is_same_v<M, bool>) {
    v = true;
  } else if constexpr (std::is_integral_v<M>) {
    v = static_cast<M>(100 + n);
  } else if constexpr (std::is_floating_point_v<M>) {
    v = n + 0.25;
  } else if constexpr (std::is_same_v<M, std::string>) {
    v = "v" + std::to_string(n);
  } else if constexpr (std::is_same_v<M, record::TimePoint>) {
    // Whole microseconds, as stored times are.
    v = record::TimePoint{} + std::chrono::hours(480'000) + std::chrono::seconds(n) +
        std::chrono::microseconds(n);
  } else {
    typename M::value_type inner{};
    SetDistinct(inner, n);
    v = std::move(inner);
  }
}

}  // namespace detail

// A record whose columns all hold values different from each other's (booleans true); members
// that are no column keep their zero value.
template <typename R>
R DistinctRecord(int seed = 1) {
  R out{};
  int n = seed * 100;
  record::ForEach(record::FieldsOf<R>(), [&](const auto& f) {
    if constexpr (std::decay_t<decltype(f)>::kIsColumn) detail::SetDistinct(out.*(f.member), ++n);
  });
  return out;
}

// Each column's value as it is bound, "name=value" (NULL for none), in column order.
template <typename R>
std::vector<std::string> ColumnValues(const R& r) {
  std::vector<std::string> out;
  auto values = record::Values(r);
  std::apply(
      [&](const auto&... b) {
        (out.push_back(b.ind == soci::i_null ? fmt::format("{}=NULL", b.name)
                                             : fmt::format("{}={}", b.name, b.value)),
         ...);
      },
      values);
  return out;
}

// Inserts the record with every column into `table`, then reads every row of the table back.
template <typename R>
Result<std::vector<R>> InsertAndReadBack(db::Database& db, std::string_view table, const R& r) {
  return db.With([&](db::Session& s) -> Result<std::vector<R>> {
    record::Write(s, record::InsertSQL<R>(table, 0), r);
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT " + record::SelectList<R>() + " FROM " + std::string(table));
    std::vector<R> out;
    for (const soci::row& row : rows) out.push_back(record::ReadRow<R>(row));
    return out;
  });
}

// Creates the table, stores DistinctRecord<R>() with every column and expects it back.
template <typename R>
void ExpectRoundTrip(db::Database& db, const db::Table& table) {
  SCOPED_TRACE(table.name);
  ASSERT_TRUE(db::AutoMigrate(db, table));
  const R want = DistinctRecord<R>();
  auto back = InsertAndReadBack(db, table.name, want);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(ColumnValues(back->front()), ColumnValues(want));
}

}  // namespace keldra::testing
