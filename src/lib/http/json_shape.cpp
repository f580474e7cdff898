/*
 * Measures how deep JSON text nests and how many values it holds, in one scan that builds no
 * document. CheckJSONShape keeps a small state (inside a string, inside a number or literal, or
 * between tokens) and leaves grammar unchecked. LooksLikeJSONContainer tells from the first
 * significant byte whether a body can nest, and JSONShapeMessage turns a result into the text for
 * the client.
 */
#include "lib/http/json_shape.h"

namespace keldra::http {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JSONShape CheckJSONShape(std::string_view text, const JSONShapeLimits& limits) {
  std::size_t depth = 0;
  std::size_t values = 0;
  bool in_string = false;
  bool escaped = false;
  // Inside a number or literal: its first byte counted it.
  bool in_scalar = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        in_scalar = false;
        if (++depth > limits.max_depth) return JSONShape::kTooDeep;
        ++values;
        break;
      case '}':
      case ']':
        in_scalar = false;
        // Closers are not matched to openers by kind, and a stray one must not wrap the unsigned
        // depth, which would make the next opener misjudge the nesting.
        if (depth > 0) --depth;
        continue;
      case '"':
        in_scalar = false;
        in_string = true;
        ++values;
        break;
      case ',':
      case ':':
        in_scalar = false;
        continue;
      default:
        if (IsSpace(c)) {
          in_scalar = false;
          continue;
        }
        if (in_scalar) continue;
        in_scalar = true;
        ++values;
        break;
    }
    // Reached just by bytes that added a value; separators, closers, white space and string
    // contents have continued the loop.
    if (values > limits.max_values) return JSONShape::kTooManyValues;
  }
  return JSONShape::kFits;
}

bool LooksLikeJSONContainer(std::string_view text) {
  // The parser skips a byte-order mark, so the measure must too.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (char c : text) {
    if (IsSpace(c)) continue;
    return c == '{' || c == '[';
  }
  return false;
}

std::string_view JSONShapeMessage(JSONShape shape) {
  switch (shape) {
    case JSONShape::kTooDeep:
      return "JSON nested too deeply";
    case JSONShape::kTooManyValues:
      return "JSON has too many values";
    case JSONShape::kFits:
      break;
  }
  return "";
}

}  // namespace keldra::http
