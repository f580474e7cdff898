#include "cluster/raft/command_registry.h"

#include "cluster/raft/command_types.h"

namespace keldra::cluster::raft {

std::string RemoteOrigin(const ApplierEnv& env, const Command& cmd) {
  if (cmd.OriginClusterID.empty() || cmd.OriginClusterID == env.ClusterID) return "";
  return cmd.OriginClusterID;
}

keldra::Status CommandRegistry::Register(CommandType code, CommandApplier apply, unsigned flags) {
  std::string_view name = command::Name(code);
  if (name.empty()) return Failf("raft: command code {} is not one this release names", code);
  if (!apply) return Failf("raft: command {} registered without an applier", name);
  if (entries_.contains(code)) return Failf("raft: command {} registered twice", name);
  entries_.emplace(code, CommandEntry{.Apply = std::move(apply), .Flags = flags});
  return Ok();
}

keldra::Status CommandRegistry::Register(
    std::initializer_list<std::pair<CommandType, CommandApplier>> entries, unsigned flags) {
  for (const auto& [code, apply] : entries) {
    if (auto st = Register(code, apply, flags); !st) return st;
  }
  return Ok();
}

keldra::Status CommandRegistry::Declare(CommandType code, FederationHooks hooks) {
  std::string_view name = command::Name(code);
  if (name.empty()) return Failf("raft: command code {} is not one this release names", code);
  if (federation_.contains(code)) return Failf("raft: command {} declared twice", name);
  federation_.emplace(code, std::move(hooks));
  return Ok();
}

keldra::Status CommandRegistry::Merge(const CommandRegistry& other) {
  for (const auto& [code, entry] : other.entries_) {
    if (auto st = Register(code, entry.Apply, entry.Flags); !st) return st;
  }
  for (const auto& [code, hooks] : other.federation_) {
    if (auto st = Declare(code, hooks); !st) return st;
  }
  return Ok();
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
