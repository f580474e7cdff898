#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

// The JSON conventions every metric kind's lists follow, so that an empty or absent list writes
// the same way for every kind. (A record's own members follow from its field table, see
// lib/record.)
namespace keldra::metrics::kind {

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

}  // namespace keldra::metrics::kind
