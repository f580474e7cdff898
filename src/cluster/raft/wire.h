#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/command.h"
#include "lib/crypto/base64.h"
#include "lib/record/codec.h"
#include "lib/record/field.h"

// How the members of a command's payload are written on the wire, for the field tables of every
// payload record, wherever the subsystem that owns it keeps it. The wire differs from the general
// codecs in three places: times as FormatTimestamp writes them (the zero time has a text of its
// own), bytes as base64 text, and lists of records read from any JSON value (a null element is
// the zero record).
namespace keldra::cluster::raft {

using TimePoint = std::chrono::system_clock::time_point;

// Bytes that travel as standard base64 text.
struct ByteString {
  std::string bytes;
  bool operator==(const ByteString&) const = default;
};

namespace wire {

using OrderedJson = nlohmann::ordered_json;

struct Time : record::Base {
  static bool Empty(TimePoint t) { return t == TimePoint{}; }
  static OrderedJson Json(TimePoint t) { return FormatTimestamp(t); }
  static void Append(std::string& out, TimePoint t) { out += Json(t).dump(); }
  template <typename Json>
  static void Get(const Json& v, TimePoint& out, std::string_view) {
    auto t = ParseTimestamp(v.template get<std::string>());
    if (!t) throw std::invalid_argument(t.error().Message());
    out = *t;
  }
};

struct Base64 : record::Base {
  static bool Empty(const ByteString& v) { return v.bytes.empty(); }
  static OrderedJson Json(const ByteString& v) { return crypto::Base64Encode(v.bytes); }
  static void Append(std::string& out, const ByteString& v) { out += Json(v).dump(); }
  template <typename Json>
  static void Get(const Json& v, ByteString& out, std::string_view) {
    auto bytes = crypto::Base64Decode(v.template get<std::string>());
    if (!bytes) throw std::invalid_argument(bytes.error().Message());
    out.bytes = std::move(*bytes);
  }
};

template <typename Elem>
struct AnyList : record::List<Elem> {
  template <typename Json, typename T>
  static void Get(const Json& v, std::vector<T>& out, std::string_view key) {
    for (const auto& item : v) {
      T r{};
      if (!item.is_null()) Elem::Get(item, r, key);
      out.push_back(std::move(r));
    }
  }
};

template <typename M>
struct Codec {
  using Type = record::Codec<M>;
};
template <>
struct Codec<TimePoint> {
  using Type = Time;
};
template <>
struct Codec<std::optional<TimePoint>> {
  using Type = record::Optional<Time>;
};
template <>
struct Codec<ByteString> {
  using Type = Base64;
};
template <typename T>
requires record::HasFields<T>
struct Codec<std::vector<T>> {
  using Type = AnyList<record::Codec<T>>;
};

// A key of a payload record, written with the wire's codec for its type. Keys marked
// record::kOmitEmpty are left out while zero (empty text, 0, false, empty list, no record); an
// absent optional value is null otherwise.
template <typename R, typename M>
constexpr auto F(std::string_view key, M R::*member, unsigned flags = 0) {
  return record::F<typename Codec<M>::Type>(key, member, flags);
}

}  // namespace wire

}  // namespace keldra::cluster::raft
