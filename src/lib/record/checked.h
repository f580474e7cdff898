#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"

// The checked reading of a whole record that comes from outside (a request body): Decode's
// reading of text, booleans and numbers, and every other member (lists, records, times, those
// with a codec of their own) read by its codec, a member it cannot read named in words ("json
// member "targets" is not a list") instead of the JSON library's text, which means nothing to
// the sender.
namespace keldra::record {

namespace detail {

template <typename M>
inline constexpr bool kScalar = std::is_same_v<M, std::string> || std::is_arithmetic_v<M>;

template <typename M>
struct Unwrapped {
  using Type = M;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using Type = T;
};
template <typename M>
inline constexpr bool kIsList = false;
template <typename T>
inline constexpr bool kIsList<std::vector<T>> = true;

// Whether M is a list of records: a record's codec reads anything that is no object as one
// without members, so such a list's items are looked at before it is read.
template <typename M>
inline constexpr bool kIsRecordList = false;
template <typename T>
inline constexpr bool kIsRecordList<std::vector<T>> = HasFields<T>;

template <typename M, typename J>
bool ItemsFit(const J& v) {
  if constexpr (kIsRecordList<typename Unwrapped<M>::Type>) {
    for (const auto& item : v) {
      if (!item.is_object() && !item.is_null()) return false;
    }
  }
  return true;
}

// The words for what a member's JSON must be ("a string"), and whether `v` is of that kind
// already, so that what is wrong lies inside it (a list's item, an object's member). No words
// for a member whose JSON form is its own.
template <typename M, typename J>
std::pair<std::string_view, bool> WantedJSON(const J& v) {
  using T = typename Unwrapped<M>::Type;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, TimePoint>) {
    return {"a string", v.is_string()};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {"a boolean", v.is_boolean()};
  } else if constexpr (std::is_integral_v<T>) {
    return {"an integer", v.is_number_integer()};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {"a number", v.is_number()};
  } else if constexpr (kIsList<T>) {
    return {"a list", v.is_array()};
  } else if constexpr (HasFields<T>) {
    return {"an object", v.is_object()};
  } else {
    return {"", true};
  }
}

// A member read by its codec, the JSON library's exception turned into words about the member;
// a codec's own refusal (a time that is no RFC 3339 text) keeps its words. A member's own codec
// takes JSON of its kind only (a record reads an array as an object without members), so the
// kind is looked at first; a codec a field names may take others.
template <typename C, typename J, typename M>
Status DecodeByCodec(const J& v, M& out, std::string_view key) {
  auto [want, kind_matches] = WantedJSON<M>(v);
  auto refuse = [&, want = want, kind_matches = kind_matches] {
    if (want.empty() || kind_matches) {
      return Failf("json member {} holds a value of the wrong type", strings::Quoted(key));
    }
    return Failf("json member {} is not {}", strings::Quoted(key), want);
  };
  if (std::is_same_v<C, Codec<M>> && (!kind_matches || !ItemsFit<M>(v))) return refuse();
  try {
    C::Get(v, out, key);
  } catch (const nlohmann::json::exception&) {
    return refuse();
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return Ok();
}

}  // namespace detail

// Reads every JSON member of the record from `j` (an object). Absent and null members are left
// as they are; the first member of the wrong type ends the reading with its refusal, members
// before it having been read.
template <typename J, typename R>
Status ReadChecked(const J& j, R& r) {
  Status st = Ok();
  ForEach(FieldsOf<R>(), [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::kInJson) {
      if (!st) return;
      using M = std::decay_t<decltype(r.*(f.member))>;
      using C = typename F::Codec;
      if constexpr (detail::kScalar<M> && std::is_same_v<C, Codec<M>>) {
        st = DecodeField(j, r, f);
      } else {
        auto it = j.find(f.name);
        if (it != j.end() && !it->is_null()) {
          st = detail::DecodeByCodec<C>(*it, r.*(f.member), f.name);
        }
      }
    }
  });
  return st;
}

}  // namespace keldra::record
