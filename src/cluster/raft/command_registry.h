#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/raft/command_types.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// The table from command code to applier that the state machine dispatches through. The
// consensus core knows the codes, their bytes and this table; each subsystem registers the
// appliers of the commands that write its records when the process is composed.
namespace keldra::cluster::raft {

// Applies one decoded command of the entry with the given log index (0 for an entry of a bridge
// batch, which has no index of its own).
using CommandApplier = std::function<keldra::Status(std::uint64_t index, const Command& cmd)>;

// The time the repositories of the appliers stamp rows with: the applier sets it to the
// command's time before each write, so every node stores the same times of change. Only the
// applier's thread sets it; request handlers never use repositories built over it.
class CommandClock final : public Clock {
 public:
  TimePoint Now() const override { return now_.load(); }
  void Set(TimePoint t) { now_.store(t); }

 private:
  std::atomic<TimePoint> now_{TimePoint{}};
};

// What every subsystem's appliers are given besides their own repositories.
struct ApplierEnv {
  // This cluster's id: commands that name another origin came through the bridge.
  std::string ClusterID;
  // Set to each command's time before its applier runs (see CommandClock); may be absent.
  CommandClock* Clock = nullptr;
  log::Logger* Logger = nullptr;  // may be absent
};

// The cluster a command came from when that is another one; empty for this cluster's own.
std::string RemoteOrigin(const ApplierEnv& env, const Command& cmd);

// Appliers bound their own database work, not the submitter's.
inline constexpr std::chrono::nanoseconds kApplyBudget = std::chrono::seconds(10);

// The common first steps of an applier: decode the record (an empty payload is refused), check
// what it requires, stamp the command's time and work under a budget of the applier's own.
template <typename P, typename Fn>
CommandApplier Typed(const ApplierEnv& env, Fn fn, std::chrono::nanoseconds budget = kApplyBudget) {
  return [clock = env.Clock, fn = std::move(fn), budget](std::uint64_t,
                                                         const Command& cmd) -> keldra::Status {
    auto p = DecodePayload<P>(cmd.Payload);
    if (!p) return Fail(p.error());
    if constexpr (requires { Check(*p); }) {
      if (auto st = Check(*p); !st) return st;
    }
    if (clock != nullptr) clock->Set(cmd.Timestamp);
    auto [ctx, cancel] = WithTimeout(Context::Background(), budget);
    return fn(ctx, cmd, *p);
  };
}

// How the state machine treats a code besides running its applier.
enum CommandFlags : unsigned {
  kPlain = 0,
  // The bridge may carry it between clusters: a bridge batch applies it through the same
  // applier, and a hub records it in its global log when the federation shares it.
  kFederated = 1u << 0,
};

struct CommandEntry {
  CommandApplier Apply;
  unsigned Flags = kFederated;
};

// What a federation of clusters does with a replicated command.
enum class FederationClass : int {
  kLocal = 0,   // never leaves its cluster
  kHost = 1,    // shipped to the hub and applied there
  kSite = 2,    // shipped to the hub and kept in its mirror of the site, not applied
  kShared = 3,  // applied on the hub, appended to its global log and pulled by every site
};

// The row of a hub's mirror of one site that a site-local entry stands for.
struct MirrorRecord {
  std::string Kind, RecordID, Payload;
  bool Delete = false;
};

// What the owner of a command's payload tells the federation about it, so that the core reads no
// payload of another subsystem. The core's table of codes (federation.h) decides what is not
// declared here.
struct FederationHooks {
  // The class of one entry, where it depends on the payload.
  std::function<FederationClass(std::string_view payload)> Classify;
  // The mirror row of a site-local entry; none when it has none or cannot be read. A record
  // with an empty id is never written.
  std::function<std::optional<MirrorRecord>(std::string_view payload)> Mirror;
};

// How the configuration keys a subsystem owns cross between clusters: one key, or with `Prefix`
// every key that starts with it. Keys nobody declared stay with their cluster.
struct ConfigKeyRule {
  std::string Key;
  FederationClass Class = FederationClass::kLocal;
  bool Prefix = false;
};

// A table that commands build, carried whole in snapshots. Columns of later features
// (`NewerColumns`) are left out of a snapshot while no row uses them, so that nodes without them
// can still read it.
struct ReplicatedTable {
  std::string Name;
  std::vector<std::string> NewerColumns;
};

class CommandRegistry {
 public:
  // Refuses a code without a name and a code registered before: two owners of one code would
  // each read the other's bytes.
  keldra::Status Register(CommandCode code, CommandApplier apply, unsigned flags = kFederated);
  // Registers each (code, applier) pair alike, stopping at the first refusal.
  keldra::Status Register(std::initializer_list<std::pair<CommandCode, CommandApplier>> entries,
                          unsigned flags = kFederated);
  // Declares how a code crosses between clusters, with the same refusals as Register. A
  // declaration needs no applier: the bridge, which applies nothing, keeps declarations only.
  keldra::Status Declare(CommandCode code, FederationHooks hooks);
  // Declares how a configuration key crosses between clusters; a key (or prefix) declared twice
  // is refused.
  keldra::Status DeclareConfigKey(ConfigKeyRule rule);
  // Adds a table to the snapshots; a table added twice is refused.
  keldra::Status ReplicateTable(ReplicatedTable table);
  // Registers every entry, declaration and table of another registry, with the same refusals.
  keldra::Status Merge(const CommandRegistry& other);
  // None for a code without applier.
  const CommandEntry* Find(CommandType code) const;
  // None for a code nobody declared.
  const FederationHooks* FederationOf(CommandType code) const;
  // The declared class of a configuration key: an exact key first, else the longest prefix
  // that starts it; none when nobody declared it.
  std::optional<FederationClass> ConfigKeyClass(std::string_view key) const;
  // The name its owner gave a code; empty for a code nobody registered or declared.
  std::string_view NameOf(CommandType code) const;
  const std::map<CommandType, CommandEntry>& Entries() const { return entries_; }
  const std::vector<ReplicatedTable>& Tables() const { return tables_; }

 private:
  keldra::Status Claim(CommandCode code);

  std::map<CommandType, std::string_view> names_;
  std::map<CommandType, CommandEntry> entries_;
  std::map<CommandType, FederationHooks> federation_;
  std::vector<ConfigKeyRule> config_keys_;
  std::vector<ReplicatedTable> tables_;
};

// One subsystem's replicated commands (their appliers, federation declarations and snapshot
// tables), registered each time the consensus layer turns on. The appliers' repositories stamp
// rows with `env.Clock`, so that every node stores the same times of change. Each subsystem
// contributes its own to the services of the module list; the cluster node registers them all,
// in the order contributed, at every activation. `Register` may be empty.
struct CommandSet {
  std::function<keldra::Status(CommandRegistry&, const ApplierEnv&)> Register;
};

// A mirror hook for records keyed by one member of their payload: an entry that writes the
// record keeps its payload as the mirror's copy, one that removes it (`removes`) deletes the row.
template <typename P>
std::function<std::optional<MirrorRecord>(std::string_view)> MirrorKeyedBy(std::string kind,
                                                                           std::string P::*key,
                                                                           bool removes) {
  return [kind = std::move(kind), key,
          removes](std::string_view payload) -> std::optional<MirrorRecord> {
    auto p = DecodePayload<P>(payload);
    if (!p) return std::nullopt;
    return MirrorRecord{kind, (*p).*key, removes ? "" : std::string(payload), removes};
  };
}

}  // namespace keldra::cluster::raft
