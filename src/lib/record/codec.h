#pragma once

#include <soci/soci.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/json_text.h"

// How one member's value is written and read: as a JSON value (built, or appended as text) and,
// where the member is a column, as a bound value and a read from a result row. A codec is a
// struct of static functions; the member's type picks one (Codec<M>), and a field may name
// another. Codecs throw what nlohmann throws for a JSON value of the wrong type, so that a
// record read through its field table fails where a hand-written reader would have.
//
// The functions a codec offers, for a member of type M:
//   Json(const M&) -> nlohmann::ordered_json      Append(std::string&, const M&)
//   Get(const Json&, M&, key)  (a present, non-null member)
//   Missing(M&, key)           (an absent or null member)
//   Empty(const M&)            (for members left out while empty)
// and, for members that are columns:
//   ColumnType()  Store(const M&) -> long long, double or std::string  IsNull(const M&)
//   Load(row, index, column, M&)  (row: a soci::row or a db::SQLiteRow)
namespace keldra::record {

using TimePoint = std::chrono::system_clock::time_point;
using OrderedJson = nlohmann::ordered_json;

// Names a record type. A record declares its field table next to itself as
//   constexpr auto Fields(record::Of<R>) { return std::tuple{record::F(...), ...}; }
// where argument-dependent lookup finds it; everything else asks FieldsOf<R>().
template <typename R>
struct Of {};

template <typename R>
concept HasFields = requires {
  Fields(Of<R>{});
};

// The table as a constant, so that what it says about each field is known where it is used.
template <typename R>
inline constexpr auto kFieldsOf = Fields(Of<R>{});

template <typename R>
constexpr const auto& FieldsOf() {
  return kFieldsOf<R>;
}

// Defined in lib/record/json.h; declared here for the codec of nested records.
template <typename R>
OrderedJson ToJson(const R& record);
template <typename R>
void AppendJson(std::string& out, const R& record);
template <typename J, typename R>
void FromJson(const J& j, R& record);

template <typename M>
struct Codec;

// What the codecs below share: an absent member leaves the value as it was.
struct Base {
  template <typename M>
  static void Missing(M&, std::string_view) {}
  template <typename M>
  static bool IsNull(const M&) {
    return false;
  }
};

// Whole numbers: JSON numbers and 64-bit integer columns. Unsigned values beyond the column's
// range are stored wrapped and read back as they were.
template <typename M>
requires(std::is_integral_v<M> && !std::is_same_v<M, bool>) struct Codec<M> : Base {
  static bool Empty(M v) { return v == 0; }
  static OrderedJson Json(M v) { return OrderedJson(v); }
  static void Append(std::string& out, M v) {
    if constexpr (std::is_signed_v<M>) {
      AppendInteger(out, static_cast<long long>(v));
    } else {
      AppendUnsigned(out, static_cast<unsigned long long>(v));
    }
  }
  template <typename J>
  static void Get(const J& j, M& out, std::string_view) {
    j.get_to(out);
  }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kInteger; }
  static long long Store(M v) { return static_cast<long long>(v); }
  static void Load(const auto& r, std::size_t i, std::string_view column, M& out) {
    out = static_cast<M>(db::OptInt(r, i, column).value_or(0));
  }
};

template <>
struct Codec<bool> : Base {
  static bool Empty(bool v) { return !v; }
  static OrderedJson Json(bool v) { return OrderedJson(v); }
  static void Append(std::string& out, bool v) { out += v ? "true" : "false"; }
  template <typename J>
  static void Get(const J& j, bool& out, std::string_view) {
    j.get_to(out);
  }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kBool; }
  static long long Store(bool v) { return v ? 1 : 0; }
  static void Load(const auto& r, std::size_t i, std::string_view column, bool& out) {
    out = db::OptInt(r, i, column).value_or(0) != 0;
  }
};

template <>
struct Codec<double> : Base {
  static bool Empty(double v) { return v == 0; }
  static OrderedJson Json(double v) { return OrderedJson(v); }
  static void Append(std::string& out, double v) { AppendNumber(out, v); }
  template <typename J>
  static void Get(const J& j, double& out, std::string_view) {
    j.get_to(out);
  }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kReal; }
  static double Store(double v) { return v; }
  static void Load(const auto& r, std::size_t i, std::string_view column, double& out) {
    out = db::OptReal(r, i, column).value_or(0);
  }
};

template <>
struct Codec<std::string> : Base {
  static bool Empty(const std::string& v) { return v.empty(); }
  static OrderedJson Json(const std::string& v) { return OrderedJson(v); }
  static void Append(std::string& out, const std::string& v) { AppendString(out, v); }
  template <typename J>
  static void Get(const J& j, std::string& out, std::string_view) {
    j.get_to(out);
  }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kText; }
  static std::string Store(const std::string& v) { return v; }
  static void Load(const auto& r, std::size_t i, std::string_view column, std::string& out) {
    if (auto v = db::OptText(r, i, column)) {
      out = std::move(*v);
    } else {
      out.clear();
    }
  }
};

// Times: RFC 3339 text in JSON, whole microseconds in columns (db::StoredTime).
template <>
struct Codec<TimePoint> : Base {
  static bool Empty(TimePoint t) { return t == TimePoint{}; }
  static OrderedJson Json(TimePoint t) { return FormatRFC3339(t); }
  static void Append(std::string& out, TimePoint t) { AppendTime(out, t); }
  // Text that is no RFC 3339 time fails with "<key>: <why>".
  template <typename J>
  static void Get(const J& j, TimePoint& out, std::string_view key) {
    out = Parse(j.template get<std::string>(), key);
  }
  static TimePoint Parse(std::string_view text, std::string_view key) {
    auto t = ParseRFC3339(text);
    if (!t) throw std::invalid_argument(std::string(key) + ": " + t.error().Message());
    return *t;
  }
  static constexpr db::ColumnType ColumnType() { return db::ColumnType::kTime; }
  static long long Store(TimePoint t) { return db::StoredTime(t); }
  static void Load(const auto& r, std::size_t i, std::string_view column, TimePoint& out) {
    auto v = db::OptInt(r, i, column);
    out = v ? db::FromStoredTime(*v) : TimePoint{};
  }
};

// A time whose zero value means "never" (a machine never seen alive): null in JSON rather than
// the epoch, and a null or absent member reads as the zero time. Its column keeps the zero as
// every time column does.
struct TimeOrNever : Codec<TimePoint> {
  static OrderedJson Json(TimePoint t) {
    return t == TimePoint{} ? OrderedJson(nullptr) : Codec<TimePoint>::Json(t);
  }
  static void Append(std::string& out, TimePoint t) {
    if (t == TimePoint{}) {
      out += "null";
    } else {
      Codec<TimePoint>::Append(out, t);
    }
  }
  static void Missing(TimePoint& out, std::string_view) { out = TimePoint{}; }
};

// A json value kept as it is; empty when null.
template <typename M>
requires nlohmann::detail::is_basic_json<M>::value struct Codec<M> : Base {
  static bool Empty(const M& v) { return v.is_null(); }
  static OrderedJson Json(const M& v) { return OrderedJson(v); }
  static void Append(std::string& out, const M& v) {
    out += Json(v).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  template <typename J>
  static void Get(const J& j, M& out, std::string_view) {
    out = M(j);
  }
};

// A value that may be absent: null in JSON (or left out, with kOmitEmpty) and NULL in its
// column. An absent or null member makes it absent.
template <typename Inner>
struct Optional : Base {
  template <typename T>
  static bool Empty(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <typename T>
  static OrderedJson Json(const std::optional<T>& v) {
    return v ? Inner::Json(*v) : OrderedJson(nullptr);
  }
  template <typename T>
  static void Append(std::string& out, const std::optional<T>& v) {
    if (v) {
      Inner::Append(out, *v);
    } else {
      out += "null";
    }
  }
  template <typename J, typename T>
  static void Get(const J& j, std::optional<T>& out, std::string_view key) {
    T value{};
    Inner::Get(j, value, key);
    out = std::move(value);
  }
  template <typename T>
  static void Missing(std::optional<T>& out, std::string_view) {
    out.reset();
  }
  static constexpr db::ColumnType ColumnType() { return Inner::ColumnType(); }
  template <typename T>
  static auto Store(const std::optional<T>& v) {
    using Stored = decltype(Inner::Store(*v));
    return v ? Inner::Store(*v) : Stored{};
  }
  template <typename T>
  static bool IsNull(const std::optional<T>& v) {
    return !v.has_value();
  }
  template <typename T>
  static void Load(const auto& r, std::size_t i, std::string_view column, std::optional<T>& out) {
    if (db::IsNull(r, i)) {
      out.reset();
      return;
    }
    T value{};
    Inner::Load(r, i, column, value);
    out = std::move(value);
  }
};

// A list: a JSON array of its elements (an empty list is []). Reading requires an array, as
// nlohmann's own reading of a list does; a null element reads as the element's zero value
// where its codec allows.
template <typename Elem>
struct List : Base {
  template <typename T>
  static bool Empty(const std::vector<T>& v) {
    return v.empty();
  }
  template <typename T>
  static OrderedJson Json(const std::vector<T>& v) {
    OrderedJson out = OrderedJson::array();
    for (const T& e : v) out.push_back(Elem::Json(e));
    return out;
  }
  template <typename T>
  static void Append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Elem::Append(out, v[i]);
    }
    out += ']';
  }
  template <typename J, typename T>
  static void Get(const J& j, std::vector<T>& out, std::string_view key) {
    if (!j.is_array()) {
      throw nlohmann::detail::type_error::create(
          302, nlohmann::detail::concat("type must be array, but is ", j.type_name()), &j);
    }
    std::vector<T> list;
    list.reserve(j.size());
    for (const J& item : j) {
      T e{};
      Elem::Get(item, e, key);
      list.push_back(std::move(e));
    }
    out = std::move(list);
  }
};

// A record with a field table of its own, as a JSON object.
struct Nested : Base {
  template <typename T>
  static bool Empty(const T&) {
    return false;
  }
  template <typename T>
  static OrderedJson Json(const T& v) {
    return record::ToJson(v);
  }
  template <typename T>
  static void Append(std::string& out, const T& v) {
    record::AppendJson(out, v);
  }
  template <typename J, typename T>
  static void Get(const J& j, T& out, std::string_view) {
    record::FromJson(j, out);
  }
};

// Anything else that nlohmann converts (through to_json and from_json).
template <typename M>
struct Converted : Base {
  static bool Empty(const M& v) {
    if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return v == M{};
    }
  }
  static OrderedJson Json(const M& v) { return OrderedJson(v); }
  static void Append(std::string& out, const M& v) {
    out += Json(v).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
  template <typename J>
  static void Get(const J& j, M& out, std::string_view) {
    j.get_to(out);
  }
};

template <typename M>
struct Codec : Converted<M> {};
template <typename T>
struct Codec<std::optional<T>> : Optional<Codec<T>> {};
template <typename T>
struct Codec<std::vector<T>> : List<Codec<T>> {};
template <typename M>
requires HasFields<M>
struct Codec<M> : Nested {
};

}  // namespace keldra::record
