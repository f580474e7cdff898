/*
 * Keeps the checked tables behind command dispatch, federation and snapshots. Registering an
 * applier and declaring hooks both start by claiming the code's name, then fill separate maps, so
 * a code may have either or both. Merge replays another registry through the same public calls and
 * so meets the same refusals. Nothing is erased, so the pointers that lookups return stay valid as
 * long as the registry does.
 */
#include "cluster/raft/command_registry.h"

namespace keldra::cluster::raft {

std::string RemoteOrigin(const ApplierEnv& env, const Command& cmd) {
  if (cmd.OriginClusterID.empty() || cmd.OriginClusterID == env.ClusterID) return "";
  return cmd.OriginClusterID;
}

// Ties a code to one name. emplace leaves an existing name in place, so claiming it again under
// the same name passes, which lets a code be both registered and declared. The map holds views:
// the name's characters must outlive the registry.
keldra::Status CommandRegistry::Claim(CommandCode code) {
  if (code.name.empty()) return Failf("raft: command code {} has no name", code.value);
  auto [it, fresh] = names_.emplace(code.value, code.name);
  if (!fresh && it->second != code.name) {
    return Failf("raft: command code {} claimed as {} and as {}", code.value, it->second,
                 code.name);
  }
  return Ok();
}

keldra::Status CommandRegistry::Register(CommandCode code, CommandApplier apply, unsigned flags) {
  if (auto st = Claim(code); !st) return st;
  // Calling an empty std::function throws, so it is refused here rather than at dispatch. The name
  // claimed above stays.
  if (!apply) return Failf("raft: command {} registered without an applier", code.name);
  if (entries_.contains(code)) return Failf("raft: command {} registered twice", code.name);
  entries_.emplace(code, CommandEntry{.Apply = std::move(apply), .Flags = flags});
  return Ok();
}

keldra::Status CommandRegistry::Register(
    std::initializer_list<std::pair<CommandCode, CommandApplier>> entries, unsigned flags) {
  for (const auto& [code, apply] : entries) {
    if (auto st = Register(code, apply, flags); !st) return st;
  }
  return Ok();
}

keldra::Status CommandRegistry::Declare(CommandCode code, FederationHooks hooks) {
  if (auto st = Claim(code); !st) return st;
  if (federation_.contains(code)) return Failf("raft: command {} declared twice", code.name);
  federation_.emplace(code, std::move(hooks));
  return Ok();
}

keldra::Status CommandRegistry::DeclareConfigKey(ConfigKeyRule rule) {
  if (rule.Key.empty()) return Failf("raft: configuration key declared without a name");
  for (const auto& r : config_keys_) {
    if (r.Key == rule.Key && r.Prefix == rule.Prefix) {
      return Failf("raft: configuration key {} declared twice", rule.Key);
    }
  }
  config_keys_.push_back(std::move(rule));
  return Ok();
}

keldra::Status CommandRegistry::ReplicateTable(ReplicatedTable table) {
  if (table.Name.empty()) return Failf("raft: replicated table without a name");
  for (const auto& t : tables_) {
    if (t.Name == table.Name) return Failf("raft: table {} replicated twice", table.Name);
  }
  tables_.push_back(std::move(table));
  return Ok();
}

// Not undone on a refusal: what was added before it stays, so a failed merge leaves this registry
// partly filled.
keldra::Status CommandRegistry::Merge(const CommandRegistry& other) {
  for (const auto& [code, entry] : other.entries_) {
    if (auto st = Register({code, other.NameOf(code)}, entry.Apply, entry.Flags); !st) return st;
  }
  for (const auto& [code, hooks] : other.federation_) {
    if (auto st = Declare({code, other.NameOf(code)}, hooks); !st) return st;
  }
  for (const auto& rule : other.config_keys_) {
    if (auto st = DeclareConfigKey(rule); !st) return st;
  }
  for (const auto& table : other.tables_) {
    if (auto st = ReplicateTable(table); !st) return st;
  }
  return Ok();
}

std::optional<FederationClass> CommandRegistry::ConfigKeyClass(std::string_view key) const {
  const ConfigKeyRule* best = nullptr;
  for (const auto& r : config_keys_) {
    // An exact match returns at once, while a prefix is only remembered, since an exact rule may
    // come later in the list.
    if (!r.Prefix) {
      if (r.Key == key) return r.Class;
      continue;
    }
    // With prefixes "gw_" and "gw_shared_", the key "gw_shared_x" matches both and the longer one
    // wins in either order. Ties cannot occur: two matching prefixes of equal length would be the
    // same key, which is refused when declared.
    if (key.starts_with(r.Key) && (best == nullptr || r.Key.size() > best->Key.size())) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->Class;
}

std::string_view CommandRegistry::NameOf(CommandType code) const {
  auto it = names_.find(code);
  return it == names_.end() ? std::string_view() : it->second;
}

const CommandEntry* CommandRegistry::Find(CommandType code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

const FederationHooks* CommandRegistry::FederationOf(CommandType code) const {
  auto it = federation_.find(code);
  return it == federation_.end() ? nullptr : &it->second;
}

}  // namespace keldra::cluster::raft
