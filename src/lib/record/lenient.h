#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/record/codec.h"
#include "lib/record/field.h"

// The lenient reading, for answers of outside APIs whose members do not always have the type
// their documentation gives (numbers sent as text, booleans as 0 and 1, a list member that is
// sometimes an object): it never fails. A member of a type that cannot be read as the record's
// is left as it was, exactly as if it were absent; so is an absent or null member (an optional
// one becomes absent, as under FromJson). What it tolerates, by the member's type:
//   text           a JSON string only
//   whole numbers  an integer in range, a fraction without a fractional part, or decimal text
//   fractions      a number, or decimal text
//   booleans       true/false, a number (non-zero is true), or the text "true"/"false"/"1"/"0"
//   times          RFC 3339 text
//   records        an object, read leniently in turn
//   lists          an array; elements that cannot be read are skipped
// Members read through a codec of their own (not their type's) are read by it, and left as
// they were where it throws.
namespace keldra::record {

namespace lenient {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename N>
bool ParseNumber(std::string_view text, N& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

template <typename J, typename M>
bool Value(const J& v, M& out);

template <typename J, typename R, typename Fields>
void Members(const J& j, R& r, const Fields& fields);

template <typename J, typename M>
bool Integer(const J& v, M& out) {
  if (v.is_number_unsigned()) {
    auto n = v.template get<std::uint64_t>();
    if (!std::in_range<M>(n)) return false;
    out = static_cast<M>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.template get<std::int64_t>();
    if (!std::in_range<M>(n)) return false;
    out = static_cast<M>(n);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    // Whole values only, and only those the target can hold exactly.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 1.8e19) return false;
    if (d < 0) {
      auto n = static_cast<std::int64_t>(d);
      if (!std::in_range<M>(n)) return false;
      out = static_cast<M>(n);
    } else {
      auto n = static_cast<std::uint64_t>(d);
      if (!std::in_range<M>(n)) return false;
      out = static_cast<M>(n);
    }
    return true;
  }
  if (v.is_string()) return ParseNumber(v.template get_ref<const std::string&>(), out);
  return false;
}

template <typename J, typename M>
bool Value(const J& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return false;
    out = v.template get<std::string>();
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (v.is_boolean()) {
      out = v.template get<bool>();
      return true;
    }
    if (v.is_number()) {
      out = v.template get<double>() != 0;
      return true;
    }
    if (v.is_string()) {
      const auto& s = v.template get_ref<const std::string&>();
      if (s == "true" || s == "1") {
        out = true;
        return true;
      }
      if (s == "false" || s == "0") {
        out = false;
        return true;
      }
    }
    return false;
  } else if constexpr (std::is_integral_v<M>) {
    return Integer(v, out);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (v.is_number()) {
      out = v.template get<M>();
      return true;
    }
    if (v.is_string()) return ParseNumber(v.template get_ref<const std::string&>(), out);
    return false;
  } else if constexpr (std::is_same_v<M, TimePoint>) {
    if (!v.is_string()) return false;
    auto t = ParseRFC3339(v.template get_ref<const std::string&>());
    if (!t) return false;
    out = *t;
    return true;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (v.is_null() || !Value(v, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return false;
    M list;
    list.reserve(v.size());
    for (const auto& item : v) {
      typename M::value_type e{};
      if (!item.is_null() && Value(item, e)) list.push_back(std::move(e));
    }
    out = std::move(list);
    return true;
  } else if constexpr (HasFields<M>) {
    if (!v.is_object()) return false;
    Members(v, out, FieldsOf<M>());
    return true;
  } else if constexpr (nlohmann::detail::is_basic_json<M>::value) {
    out = M(v);
    return true;
  } else {
    try {
      M value{};
      v.get_to(value);
      out = std::move(value);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
}

template <typename J, typename R, typename Fields>
void Members(const J& j, R& r, const Fields& fields) {
  if (!j.is_object()) return;
  ForEach(fields, [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::kInJson) {
      using C = typename F::Codec;
      using M = typename F::Member;
      auto& v = r.*(f.member);
      auto it = j.find(f.name);
      if (it == j.end() || it->is_null()) {
        C::Missing(v, f.name);
        return;
      }
      if constexpr (std::is_same_v<C, Codec<M>>) {
        Value(*it, v);
      } else {
        try {
          M value = v;
          C::Get(*it, value, f.name);
          v = std::move(value);
        } catch (const std::exception&) {
        }
      }
    }
  });
}

}  // namespace lenient

// Reads the members of `j` that can be read as the record's (see above); never throws. A value
// that is not an object reads as one without members.
template <typename J, typename R, typename Fields>
void ReadLenientMembers(const J& j, R& r, const Fields& fields) {
  lenient::Members(j, r, fields);
}

template <typename J, typename R>
void ReadLenient(const J& j, R& r) {
  lenient::Members(j, r, FieldsOf<R>());
}

template <typename R, typename J>
R FromLenient(const J& j) {
  R r{};
  ReadLenient(j, r);
  return r;
}

// One member of an outside answer read leniently by the rules above, for places that pick a
// single value out of a document; `fallback` when it is absent or cannot be read.
template <typename M, typename J>
M LenientMember(const J& j, std::string_view key, M fallback = M{}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  M out = fallback;
  if (!lenient::Value(*it, out)) return fallback;
  return out;
}

}  // namespace keldra::record
