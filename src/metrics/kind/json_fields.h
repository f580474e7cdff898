#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/time.h"

// The JSON conventions every metric kind's records follow, so that a member that is missing, null
// or optional reads and writes the same way for every kind.
namespace keldra::metrics::kind {

// Reads member `key` into `out`; a missing or null member leaves `out` as it was.
template <typename T>
void GetMember(const nlohmann::json& j, std::string_view key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Reads member `key` into `out`; a missing or null member makes `out` empty.
template <typename T>
void GetOptionalMember(const nlohmann::json& j, std::string_view key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<T>();
}

// The value, or null when there is none.
template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The list as an array of its elements' own JSON (an empty list is an empty array).
template <typename T>
nlohmann::ordered_json ListJson(const std::vector<T>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& v : list) out.push_back(v);
  return out;
}

// The same, or null when there is no list at all.
template <typename T>
nlohmann::ordered_json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  return ListJson(*list);
}

// The members every stored sample row starts with: its host (null for rows without one) and its
// time in RFC 3339. The kind adds its value members after them.
nlohmann::ordered_json SampleRowJson(std::optional<std::uint64_t> host_id, db::TimePoint timestamp);

// Writing rows in bulk. A day of history is thousands of rows, and building a json value per row
// costs more than reading it from the database, so the history answers write each row straight
// into one buffer: the same text, byte for byte, as dump() of the row's json value.

// Appends the JSON text of a value.
void AppendValue(std::string& out, double value);  // non-finite values as null, like dump()
void AppendValue(std::string& out, std::uint64_t value);
void AppendValue(std::string& out, std::string_view text);
void AppendTime(std::string& out, db::TimePoint t);  // in RFC 3339, quoted

// Appends ,"key":value. Keys are the code's own member names, which need no escaping.
template <typename T>
void AppendMember(std::string& out, std::string_view key, const T& value) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendValue(out, value);
}

// Opens a row with the members SampleRowJson starts with; the kind appends its members and the
// closing brace.
void OpenSampleRow(std::string& out, std::optional<std::uint64_t> host_id, db::TimePoint timestamp);

}  // namespace keldra::metrics::kind
