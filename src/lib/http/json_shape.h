#pragma once

#include <cstddef>
#include <string_view>

namespace keldra::http {

// How far a JSON body may nest and how many values it may hold before it is worth building.
// Parsing into a document costs far more memory than the text (a nested array is a heap
// object per level), so these are checked on the raw bytes first.
struct JSONShapeLimits {
  std::size_t max_depth;
  // Every string, number, literal, array and object counts, object keys included.
  std::size_t max_values;
};

// Deeper than any document this server reads or writes (a few dozen levels), for every route.
inline constexpr std::size_t kMaxJSONDepth = 32;
// Routes that anyone may call: their bodies are a handful of members (a sign-in, a join
// request, the set-up form).
inline constexpr JSONShapeLimits kOpenRouteJSONLimits{kMaxJSONDepth, 10'000};
// Routes behind a sign-in, whose documents (an import, a node's metric batch) can be long.
inline constexpr JSONShapeLimits kSignedInJSONLimits{kMaxJSONDepth, 1'000'000};

enum class JSONShape { kFits, kTooDeep, kTooManyValues };

// One pass over the bytes, allocating nothing and stopping at the first limit passed. Text that
// is not JSON is counted as far as it goes; the parser refuses it later.
JSONShape CheckJSONShape(std::string_view text, const JSONShapeLimits& limits);

// Whether the first byte that is not white space opens an array or an object: the bodies that
// can nest.
bool LooksLikeJSONContainer(std::string_view text);

// The text a client is answered with for a body past the limits ("JSON nested too deeply").
std::string_view JSONShapeMessage(JSONShape shape);

}  // namespace keldra::http
