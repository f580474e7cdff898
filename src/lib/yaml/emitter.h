#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

// A small YAML writer for files that must come out byte for byte the same from the same input:
// mappings keep the order their keys were set in, and every text is written plain only where a
// YAML reader gives back exactly that text as a string, double-quoted (with escapes) otherwise,
// so that no value can end its scalar early, add a key or turn into a number, a boolean or null.
// Reading YAML is yaml-cpp's job; this only writes.
//
// Layout: block style, two blanks of indentation per level; the items of a list under a key stand
// at the key's own indentation behind "- "; an empty mapping is "{}" and an empty list "[]". A
// plain text value that runs past column 80 is folded at its next single blank onto a line two
// blanks deeper than its key (a reader joins the lines back with that blank).
namespace keldra::yaml {

class Node {
 public:
  enum class Kind { kMap, kSeq, kText, kLiteral };

  static Node Map() { return Node(Kind::kMap); }
  static Node Seq() { return Node(Kind::kSeq); }
  static Node Text(std::string_view text);
  static Node Int(std::int64_t value);
  static Node Bool(bool value);
  // A sequence of texts.
  static Node Texts(const std::vector<std::string>& texts);

  // Appends a member (mappings only); the key is a text, quoted where it needs it.
  Node& Set(std::string_view key, Node value);
  // Appends an item (sequences only).
  Node& Push(Node value);

  Kind kind() const { return kind_; }
  bool empty() const { return members_.empty() && items_.empty(); }
  const std::string& scalar() const { return scalar_; }
  const std::vector<std::pair<std::string, Node>>& members() const { return members_; }
  const std::vector<Node>& items() const { return items_; }

 private:
  explicit Node(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string scalar_;
  std::vector<std::pair<std::string, Node>> members_;
  std::vector<Node> items_;
};

// The document's text, ending in one line feed. Fails only for a mapping that names a key twice
// (a reader would keep one of the two, so the file would not say what was meant).
Result<std::string> Emit(const Node& document);

// One member of a mapping that stands at `indent` inside a document: the very bytes Emit writes
// for it there, so that a large document can be put together from members written apart.
// Checking that the containing mapping names each key once is the caller's part.
Result<std::string> EmitMember(std::string_view key, const Node& value, std::size_t indent);

// How one text is written as a scalar: plain where that reads back as the same string, else in
// double quotes with escapes.
std::string Scalar(std::string_view text);

}  // namespace keldra::yaml
