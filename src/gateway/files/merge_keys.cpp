#include <fmt/format.h>

#include <map>

#include "gateway/files/decoded.h"

// YAML merge keys (`<<: *defaults`), which the proxy's own YAML reader expands before it reads
// a file: the mapping (or each mapping of a list) named by the key lends the members the mapping
// holding it does not set itself, the first of a list winning over the later ones. A document
// whose merge key names anything else is refused, as the proxy refuses it.
namespace keldra::gateway::files::decoded {

namespace {

using yaml::Value;
using yaml::ValuePtr;

bool IsMergeKey(const Value& key) { return key.IsScalar() && key.plain && key.scalar == "<<"; }

bool Holds(const Value& map, const Value& key) {
  if (!key.IsScalar()) return false;
  for (const auto& [k, v] : map.members) {
    if (k->IsScalar() && k->scalar == key.scalar) return true;
  }
  return false;
}

class Expander {
 public:
  ValuePtr Expand(const ValuePtr& v) {
    if (v->IsScalar() || v->IsNull()) return v;
    // Aliases share their node: each is expanded once.
    if (auto it = done_.find(v.get()); it != done_.end()) return it->second;
    ValuePtr out = v->IsSeq() ? Seq(v) : Map(v);
    done_.emplace(v.get(), out);
    return out;
  }

 private:
  ValuePtr Seq(const ValuePtr& v) {
    auto out = std::make_shared<Value>(*v);
    bool changed = false;
    for (auto& item : out->items) {
      ValuePtr e = Expand(item);
      changed = changed || e != item;
      item = std::move(e);
    }
    return changed ? ValuePtr(out) : v;
  }

  ValuePtr Map(const ValuePtr& v) {
    auto out = std::make_shared<Value>(*v);
    out->members.clear();
    bool changed = false;
    std::vector<ValuePtr> lenders;
    for (const auto& [k, val] : v->members) {
      ValuePtr e = Expand(val);
      changed = changed || e != val;
      if (!IsMergeKey(*k)) {
        out->members.emplace_back(k, std::move(e));
        continue;
      }
      changed = true;
      if (e->IsMap()) {
        lenders.push_back(e);
      } else if (e->IsSeq() &&
                 std::ranges::all_of(e->items, [](const ValuePtr& i) { return i->IsMap(); })) {
        lenders.insert(lenders.end(), e->items.begin(), e->items.end());
      } else {
        throw DecodeError(fmt::format(
            "{}the merge key << must name a mapping or a list of mappings", k->Where()));
      }
    }
    for (const ValuePtr& lender : lenders) {
      for (const auto& [k, val] : lender->members) {
        if (!Holds(*out, *k)) out->members.emplace_back(k, val);
      }
    }
    return changed ? ValuePtr(out) : v;
  }

  std::map<const Value*, ValuePtr> done_;
};

}  // namespace

yaml::ValuePtr ExpandMergeKeys(const yaml::ValuePtr& root) { return Expander().Expand(root); }

}  // namespace keldra::gateway::files::decoded
