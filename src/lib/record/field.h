#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/record/codec.h"

// A record's field table: each entry names one member (a pointer to it), the key it has in JSON
// and in its table, how its value is written and read (its codec, see codec.h) and flags. The
// JSON writers and reader (json.h), the row reader, the column lists, the bindings and the table
// description (row.h) of a record all follow from its one table, in its order, so that a key
// cannot be written under one name and read under another, and a value cannot be bound to
// another column.
//
// A record declares its table beside itself:
//   constexpr auto Fields(record::Of<Account>) {
//     return std::tuple{record::F("id", &Account::ID, record::kKey | record::kAutoIncrement),
//                       record::F("email", &Account::Email, record::kNotNull), ...};
//   }
// The order is the JSON member order and the column order at once; members that exist in only
// one of them (JsonOnly, ColumnOnly) keep their place in the other. A record with only a JSON
// form, or only a table, lists its members with F. Names are the code's own and need no JSON
// escaping.
namespace keldra::record {

// Flags of a field, or-ed together.
// Part of the table's primary key.
inline constexpr unsigned kKey = 1u << 0;
// The column is NOT NULL.
inline constexpr unsigned kNotNull = 1u << 1;
// Numbered by the database: left out of the inserts that do not give it.
inline constexpr unsigned kAutoIncrement = 1u << 2;
// Written when the row is made; the updates made from the table (UpsertSQL, UpdateSQL) keep it.
inline constexpr unsigned kInsertOnly = 1u << 3;
// Left out of JSON while empty, zero or absent.
inline constexpr unsigned kOmitEmpty = 1u << 4;

enum class Where { kBoth, kJsonOnly, kColumnOnly };

template <Where W, typename C, typename R, typename M>
struct Field {
  using Codec = C;
  using Member = M;
  static constexpr bool kInJson = W != Where::kColumnOnly;
  static constexpr bool kIsColumn = W != Where::kJsonOnly;

  std::string_view name;
  M R::*member;
  unsigned flags = 0;

  constexpr bool Has(unsigned flag) const { return (flags & flag) != 0; }
};

template <typename C, typename M>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

// A member that is a JSON member and a column of the same name. C names a codec other than the
// member type's own.
template <typename C = void, typename R, typename M>
constexpr auto F(std::string_view name, M R::*member, unsigned flags = 0) {
  return Field<Where::kBoth, CodecOr<C, M>, R, M>{name, member, flags};
}

template <typename C = void, typename R, typename M>
constexpr auto JsonOnly(std::string_view name, M R::*member, unsigned flags = 0) {
  return Field<Where::kJsonOnly, CodecOr<C, M>, R, M>{name, member, flags};
}

template <typename C = void, typename R, typename M>
constexpr auto ColumnOnly(std::string_view name, M R::*member, unsigned flags = 0) {
  return Field<Where::kColumnOnly, CodecOr<C, M>, R, M>{name, member, flags};
}

// Calls fn with each field of a table, in order.
template <typename Fields, typename Fn>
constexpr void ForEach(const Fields& fields, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
}

}  // namespace keldra::record
