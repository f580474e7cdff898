/*
 * Reads one YAML document into a tree of shared Value nodes while holding it to limits on size and
 * depth. Load runs the yaml-cpp parser, which calls Builder once per event; open collections wait
 * on a stack, and each finished node is attached to the one on top or becomes the root. Anchored
 * nodes are remembered when complete, and an alias shares the remembered node but is charged as if
 * it were copied. Broken limits and malformed input leave the parser as exceptions, which Load
 * turns into a failed Result.
 */
#include "lib/yaml/load.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/strings.h"

namespace keldra::yaml {

// Looks through the members in order and skips keys that are not scalars. The pointer is borrowed
// from the tree; null means there is no such key.
const Value* Value::Member(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k->IsScalar() && k->scalar == key) return v.get();
  }
  return nullptr;
}

std::string Value::Where() const { return line > 0 ? fmt::format("line {}: ", line) : ""; }

namespace {

// The parser's callbacks return nothing, so an exception is the way to stop it in the middle of a
// document.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Marks count lines from 0 and use a negative line for an unknown place; the result counts from 1,
// with 0 for unknown, which At turns into no prefix.
int LineOf(const YAML::Mark& m) { return m.line >= 0 ? m.line + 1 : 0; }

std::string At(int line) { return line > 0 ? fmt::format("line {}: ", line) : ""; }

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = strings::DecodeRune(s, i);
    if (r.cp < 0) return false;
    i += r.len;
  }
  return true;
}

// Builds the tree from the parser's events, refusing what breaks a bound as soon as the event
// that breaks it arrives.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  // With no event at all, as for empty input, the caller gets a default Value and not a null
  // pointer.
  ValuePtr Root() const { return root_ ? root_ : std::make_shared<Value>(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto v = Begin(mark, Value::Kind::kNull);
    Finish(std::move(v), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // A collection is entered in `anchors_` only when it closes, so an alias inside its own anchor
    // ends here. This keeps cycles out of the tree.
    if (it == anchors_.end()) {
      throw LoadError(At(LineOf(mark)) + "alias to a node that is not complete yet");
    }
    const ValuePtr& target = it->second;
    // Charging the full weight stops nested aliases from growing without bound: ten aliases to a
    // node of weight 1000 add 10000 to the count, though little memory is used.
    Count(target->weight, LineOf(mark));
    if (Depth() + target->height > limits_.max_depth) {
      throw LoadError(At(LineOf(mark)) + "document nests too deep");
    }
    Attach(target, LineOf(mark));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!ValidUTF8(value)) throw LoadError(At(LineOf(mark)) + "text is not valid UTF-8");
    auto v = Begin(mark, Value::Kind::kScalar);
    v->scalar = value;
    // yaml-cpp passes "?" for a plain scalar without a tag, so quoted and explicitly tagged ones
    // are not plain.
    v->plain = tag == "?";
    Finish(std::move(v), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Begin(mark, Value::Kind::kSeq), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Begin(mark, Value::Kind::kMap), anchor);
  }
  void OnMapEnd() override {
    if (open_.back().key) throw LoadError("mapping key without a value");
    Close();
  }

 private:
  struct Frame {
    std::shared_ptr<Value> node;
    YAML::anchor_t anchor = 0;
    ValuePtr key;  // a mapping's key waiting for its value
    std::unordered_set<std::string> keys;
  };

  int Depth() const { return static_cast<int>(open_.size()); }

  void Count(std::size_t n, int line) {
    seen_ += n;
    if (seen_ > limits_.max_nodes) {
      throw LoadError(At(line) + "document expands to too many values (aliases?)");
    }
  }

  std::shared_ptr<Value> Begin(const YAML::Mark& mark, Value::Kind kind) {
    int line = LineOf(mark);
    // Both limits are tested before the node is allocated.
    Count(1, line);
    if (Depth() > limits_.max_depth) throw LoadError(At(line) + "document nests too deep");
    auto v = std::make_shared<Value>();
    v->kind = kind;
    v->line = line;
    return v;
  }

  void Finish(std::shared_ptr<Value> v, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = v;
    // Read before the move, since `v` is empty afterwards.
    int line = v->line;
    Attach(std::move(v), line);
  }

  void Open(std::shared_ptr<Value> v, YAML::anchor_t anchor) {
    open_.push_back(Frame{.node = std::move(v), .anchor = anchor, .key = nullptr, .keys = {}});
  }

  void Close() {
    Frame f = std::move(open_.back());
    // The frame must be off the stack before Finish, or Attach would put the node into itself and
    // not into its parent.
    open_.pop_back();
    // Weight and height are summed up only here, when the children are complete; OnAlias relies on
    // them being final.
    for (const ValuePtr& item : f.node->items) Grow(*f.node, *item);
    for (const auto& [k, v] : f.node->members) {
      Grow(*f.node, *k);
      Grow(*f.node, *v);
    }
    Finish(std::move(f.node), f.anchor);
  }

  static void Grow(Value& parent, const Value& child) {
    parent.weight += child.weight;
    parent.height = std::max(parent.height, child.height + 1);
  }

  // In a mapping, nodes arrive in turn as key and value: the first is parked in `key`, the next
  // completes the pair.
  void Attach(ValuePtr v, int line) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = open_.back();
    if (parent.node->IsSeq()) {
      parent.node->items.push_back(std::move(v));
    } else if (!parent.key) {
      // Scalar keys are compared by text alone, so 1 and "1" clash. Keys that are null or
      // collections are not compared.
      if (v->IsScalar() && !parent.keys.insert(v->scalar).second) {
        throw LoadError(At(line) + "mapping key " + v->scalar + " already defined");
      }
      parent.key = std::move(v);
    } else {
      parent.node->members.emplace_back(std::move(parent.key), std::move(v));
      parent.key = nullptr;
    }
  }

  // Held by reference, so the limits must outlive the builder.
  const Limits& limits_;
  std::size_t seen_ = 0;
  std::vector<Frame> open_;
  std::unordered_map<YAML::anchor_t, ValuePtr> anchors_;
  ValuePtr root_;
};

}  // namespace

Result<ValuePtr> Load(std::string_view text, const Limits& limits) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(limits);
    // Handles a single document; later ones in the same text are not read.
    parser.HandleNextDocument(builder);
    return builder.Root();
  } catch (const LoadError& e) {
    // The message goes in as an argument because it can quote a key from the input, and braces in
    // it would otherwise be taken for format fields.
    return Failf("{}", e.what());
  } catch (const YAML::Exception& e) {
    return Failf("{}", e.what());
  }
}

}  // namespace keldra::yaml
