#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/base/strings.h"
#include "lib/record/field.h"

// A record's JSON, from its field table: members in table order, those marked kOmitEmpty left
// out while empty. ToJson builds the value; AppendJson writes the same text as ToJson(r).dump()
// with the replacing error handler, straight into a buffer, for answers of many records.
namespace keldra::record {

namespace detail {

// Calls fn(field, value, n) for each member the record shows in JSON, in table order, n counting
// the JSON members: those marked kOmitEmpty only while they hold something.
template <typename R, typename Fields, typename Fn>
void ForEachShown(const R& r, const Fields& fields, Fn&& fn) {
  std::size_t n = 0;
  ForEach(fields, [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::kInJson) {
      const auto& v = r.*(f.member);
      if (!f.Has(kOmitEmpty) || !F::Codec::Empty(v)) fn(f, v, n);
      ++n;
    }
  });
}

template <typename F>
using CodecOf = typename std::decay_t<F>::Codec;

// The text ahead of each JSON member's value, ,"key":, made once per record type: appending it
// whole is cheaper than building it member by member in every row of a long answer.
template <typename R>
const std::vector<std::string>& MemberKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    ForEach(FieldsOf<R>(), [&](const auto& f) {
      if constexpr (std::decay_t<decltype(f)>::kInJson) {
        out.push_back(",\"" + std::string(f.name) + "\":");
      }
    });
    return out;
  }();
  return keys;
}

}  // namespace detail

// Sets the record's members on `j` (an object), for records whose JSON adds to another's.
template <typename R, typename Fields>
void PutMembers(OrderedJson& j, const R& r, const Fields& fields) {
  detail::ForEachShown(r, fields, [&](const auto& f, const auto& v, std::size_t) {
    j[std::string(f.name)] = detail::CodecOf<decltype(f)>::Json(v);
  });
}

template <typename R>
OrderedJson ToJson(const R& r) {
  OrderedJson j = OrderedJson::object();
  PutMembers(j, r, FieldsOf<R>());
  return j;
}

template <typename R>
void AppendJson(std::string& out, const R& r) {
  const std::vector<std::string>& keys = detail::MemberKeys<R>();
  bool first = true;
  out += '{';
  detail::ForEachShown(r, FieldsOf<R>(), [&](const auto& f, const auto& v, std::size_t n) {
    // The first member written goes without the comma.
    out.append(keys[n].data() + first, keys[n].size() - first);
    first = false;
    detail::CodecOf<decltype(f)>::Append(out, v);
  });
  out += '}';
}

// Reads the members present in `j`; what a missing or null member means is its codec's (an
// optional one becomes absent, others keep their value). A member of the wrong JSON type throws
// nlohmann's exception; a value that is not an object reads as one without members.
template <typename J, typename R, typename Fields>
void ReadMembers(const J& j, R& r, const Fields& fields) {
  ForEach(fields, [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::kInJson) {
      using C = typename F::Codec;
      auto& v = r.*(f.member);
      auto it = j.find(f.name);
      if (it == j.end() || it->is_null()) {
        C::Missing(v, f.name);
      } else {
        C::Get(*it, v, f.name);
      }
    }
  });
}

template <typename J, typename R>
void FromJson(const J& j, R& r) {
  ReadMembers(j, r, FieldsOf<R>());
}

namespace detail {

template <typename M>
inline constexpr bool kAlwaysFalse = false;

// One member under the checked reading; see Decode.
template <typename J, typename M>
Status DecodeValue(const J& v, M& out, std::string_view key) {
  auto refuse = [&](std::string_view what) {
    return Failf("json member {} {}", strings::Quoted(key), what);
  };
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return refuse("is not a string");
    out = v.template get<std::string>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return refuse("is not a boolean");
    out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    if (v.is_number_unsigned()) {
      auto n = v.template get<std::uint64_t>();
      if (!std::in_range<M>(n)) return refuse("is out of range");
      out = static_cast<M>(n);
    } else if (v.is_number_integer()) {
      auto n = v.template get<std::int64_t>();
      if (!std::in_range<M>(n)) return refuse("is out of range");
      out = static_cast<M>(n);
    } else {
      return refuse("is not an integer");
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!v.is_number()) return refuse("is not a number");
    out = v.template get<M>();
  } else {
    static_assert(kAlwaysFalse<M>, "checked reading knows text, booleans and numbers only");
  }
  return Ok();
}

}  // namespace detail

// The checked reading, for records that come from outside (DecodeField for one member of the
// table): absent and null members are left as they are, and a member of another JSON type than its
// own (a number for text, a fraction or an out-of-range number for an integer) is an error "json
// member "key" is not a string" (or
// "... is not an integer", "... is out of range") instead of a conversion. `j` must be an object.
template <typename J, typename R, typename F>
Status DecodeField(const J& j, R& r, const F& f) {
  auto it = j.find(f.name);
  if (it == j.end() || it->is_null()) return Ok();
  return detail::DecodeValue(*it, r.*(f.member), f.name);
}

template <typename J, typename R, typename Fields>
Status DecodeMembers(const J& j, R& r, const Fields& fields) {
  Status st = Ok();
  ForEach(fields, [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::kInJson) {
      if (st) st = DecodeField(j, r, f);
    }
  });
  return st;
}

template <typename J, typename R>
Status Decode(const J& j, R& r) {
  return DecodeMembers(j, r, FieldsOf<R>());
}

}  // namespace keldra::record
