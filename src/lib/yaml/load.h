#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

// Reading a YAML document that came from outside (a dropped file, an uploaded text) without
// letting it cost more than its size promises. The document is read as a stream of events and
// its tree is built as they come, so that every bound is checked before the part that breaks it
// is built: the values it holds once its aliases are expanded, how deep it nests, a mapping that
// names a key twice, a text that is not UTF-8. An alias shares the node it names instead of
// copying it, so a few hundred bytes of nested aliases cost a few hundred nodes.
namespace keldra::yaml {

struct Limits {
  // The values the document holds with every alias expanded.
  std::size_t max_nodes = 200000;
  int max_depth = 64;
};

class Value;
using ValuePtr = std::shared_ptr<const Value>;

class Value {
 public:
  enum class Kind { kNull, kScalar, kSeq, kMap };

  Kind kind = Kind::kNull;
  // The text of a scalar (keys included), as the document spells it once unescaped.
  std::string scalar;
  // Whether the scalar was written plain (neither quoted nor tagged), so that a reader may
  // resolve it to a number, a boolean or null.
  bool plain = false;
  int line = 0;  // from 1; 0 when unknown
  std::vector<ValuePtr> items;
  std::vector<std::pair<ValuePtr, ValuePtr>> members;
  // The values this one holds with aliases expanded (itself included), and its nesting below.
  std::size_t weight = 1;
  int height = 0;

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSeq() const { return kind == Kind::kSeq; }
  bool IsMap() const { return kind == Kind::kMap; }
  // The member whose key is the scalar `key`, matched exactly; null when absent.
  const Value* Member(std::string_view key) const;
  // "line N: " for messages; empty when the line is unknown.
  std::string Where() const;
};

// The first document of the text; an empty text is a null value. Fails with the reason (and the
// line where it is known) for a text that does not parse or breaks a bound.
Result<ValuePtr> Load(std::string_view text, const Limits& limits = {});

}  // namespace keldra::yaml
