#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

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

class CommandRegistry {
 public:
  // Refuses a code this release does not name (codes are declared in command_types.h, so that
  // none is ever reused) and a code registered before: two owners of one code would each read
  // the other's bytes.
  keldra::Status Register(CommandType code, CommandApplier apply, unsigned flags = kFederated);
  // Registers each (code, applier) pair alike, stopping at the first refusal.
  keldra::Status Register(std::initializer_list<std::pair<CommandType, CommandApplier>> entries,
                          unsigned flags = kFederated);
  // Registers every entry of another registry, with the same refusals.
  keldra::Status Merge(const CommandRegistry& other);
  // None for a code without applier.
  const CommandEntry* Find(CommandType code) const;
  const std::map<CommandType, CommandEntry>& Entries() const { return entries_; }

 private:
  std::map<CommandType, CommandEntry> entries_;
};

}  // namespace keldra::cluster::raft
