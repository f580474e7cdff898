#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cluster/raft/command.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft {

// An entry of a type this release has no applier for (written by a newer release, say).
inline const Sentinel kErrUnknownCommandType{"raft: unknown command type"};

// One entry whose applier ran, for the bridge sender.
struct ApplyEvent {
  std::uint64_t Index = 0;
  Command Cmd;
};

// A bounded queue that never blocks its producer: when full, the oldest event makes room.
class ApplyEventQueue {
 public:
  explicit ApplyEventQueue(std::size_t capacity) : capacity_(capacity) {}
  void Push(ApplyEvent event);
  // The oldest event, waiting until one arrives or the context ends.
  std::optional<ApplyEvent> Pop(const Context& ctx);
  std::optional<ApplyEvent> TryPop();
  std::size_t Size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ApplyEvent> events_;
};

// Where the applied-index watermark is kept, with the identity of the log it counts in: a
// watermark of another log (the node's consensus state was wiped and started afresh) says
// nothing about this one.
class AppliedIndexStore {
 public:
  struct Mark {
    std::uint64_t index = 0;
    std::string log_id;
  };
  virtual ~AppliedIndexStore() = default;
  // No mark stored yet gives index 0.
  virtual Result<Mark> Load(const Context& ctx) = 0;
  virtual keldra::Status Store(const Context& ctx, const Mark& mark) = 0;
};

// The state of the replicated tables as of a watermark, and its way back in. Snapshot runs while
// nothing is being applied; Restore likewise.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual Result<std::string> Snapshot(std::uint64_t watermark) = 0;
};

struct RestoreResult {
  std::uint64_t Index = 0;  // the watermark recorded in the snapshot, 0 when none
  bool Skipped = false;     // the local database was kept
};

class Restorer {
 public:
  virtual ~Restorer() = default;
  virtual Result<RestoreResult> Restore(std::string data, std::uint64_t local_index) = 0;
};

// What one attempt at an entry came to.
struct ApplyAttempt {
  // False when the entry could not be stored here (the database unreachable, starting, read-only,
  // out of space, ...): nothing moved on, and the entry must be tried again before any later one.
  bool Stored = true;
  // What the submitter on the leader sees as the error of its result.
  std::optional<Error> Response;
};

// The state machine of the consensus log: it runs the applier of each committed entry's type and
// keeps a durable watermark of what the database already reflects (so a restart skips it). An
// entry this node could not store stalls it at that entry until a later attempt stores it: every
// other node stores it, and passing it over would leave this node short of an acknowledged write
// for good. Only an entry every node refuses alike (a refusal by its applier's rules, a payload
// or an entry that cannot be read) is passed over, logged and counted.
class FSM {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

  // `sleep` is Apply's pause between two attempts at an entry it could not store; the default
  // waits, and Interrupt ends the wait.
  FSM(log::Logger logger, const Clock& clock = SystemClock(), Sleep sleep = nullptr);

  void Register(CommandType type, CommandApplier applier);
  void SetSnapshotter(std::shared_ptr<Snapshotter> s);
  void SetRestorer(std::shared_ptr<Restorer> r);
  // Attaches the store and loads the watermark (5 s limit). A watermark stored for another log
  // than `log_id` is ignored, so every entry of this log is applied.
  void SetAppliedIndexStore(std::shared_ptr<AppliedIndexStore> store, std::string log_id);

  ApplyEventQueue& ApplyEvents() { return events_; }
  std::uint64_t AppliedIndex() const { return applied_index_.load(); }
  std::uint64_t DurableIndex() const { return durable_index_.load(); }
  // An entry could not be stored and waits to be tried again; later entries wait behind it.
  bool Stalled() const { return stalled_.load(); }
  // When the current stall began; none while not stalled.
  std::optional<Clock::TimePoint> StalledSince() const;
  // Entries passed over since the start because their applier refused them, their payload or
  // the entry could not be read, or this release knows no applier of their type.
  std::uint64_t PassedOver() const { return passed_over_.load(); }
  // The latest entry this node could not apply as its command said (stalled on, refused by its
  // applier, undecodable or of an unknown type): "index 12, type 40: <error>". Empty while every
  // entry applied.
  std::string LastApplyError() const;

  // One attempt at the entry with index i. Entries are attempted in log order, and an entry that
  // was not stored is attempted again before any later one.
  ApplyAttempt Attempt(std::uint64_t index, std::string_view data);
  // Attempts the entry until it is stored, pausing between attempts (RetryDelay), or until
  // Interrupt; the response of its last attempt.
  std::optional<Error> Apply(std::uint64_t index, std::string_view data);
  // Ends Apply's waiting for good (the process is shutting down).
  void Interrupt();
  Result<std::string> Snapshot();
  keldra::Status Restore(std::string data);

  // The failure says this node could not store the entry, as opposed to a refusal every node
  // gives alike: any database failure but a constraint's refusal, a deadline or a cancellation,
  // and a text that names database or connection trouble where the failure lost its kind.
  static bool IsStoreFailure(const Error& err);
  // The pause before the next attempt after `failures` attempts that could not store an entry:
  // 250 ms doubling up to 5 s.
  static std::chrono::nanoseconds RetryDelay(int failures);

 private:
  int CountFailure(std::uint64_t index);
  void MarkApplied(std::uint64_t index);
  void SetDurable(std::uint64_t index);
  void Persist(std::uint64_t index, const char* failure_message);
  // Counts an entry passed over and moves past it.
  void PassOver(std::uint64_t index);
  // The entry could not be stored: the stall begins (or goes on) at it.
  void Stall(std::uint64_t index, CommandType type, const Error& err);
  // The entry stalled on was stored.
  void Resume(std::uint64_t index);
  void DefaultSleep(std::chrono::nanoseconds d);

  log::Logger logger_;
  const Clock& clock_;
  Sleep sleep_;

  mutable std::shared_mutex mu_;
  std::map<CommandType, CommandApplier> appliers_;
  std::shared_ptr<Snapshotter> snapshotter_;
  std::shared_ptr<Restorer> restorer_;
  std::shared_ptr<AppliedIndexStore> store_;
  std::string log_id_;

  std::atomic<std::uint64_t> applied_index_{0};
  ApplyEventQueue events_{1024};

  // Returns true when the id was applied already; remembers it otherwise. Only the applier's
  // thread calls it, in log order, so every node decides alike.
  bool SeenBefore(const std::string& id);
  // Whether the id was applied already, without remembering it: an entry not yet stored must
  // not count as applied when it is attempted again.
  bool Seen(const std::string& id) const { return recent_set_.contains(id); }

  std::deque<std::string> recent_ids_;
  std::unordered_set<std::string> recent_set_;

  void NoteFailure(std::uint64_t index, CommandType type, const Error& err);
  mutable std::mutex last_error_mu_;
  std::string last_error_;

  std::mutex fail_mu_;
  std::unordered_map<std::uint64_t, int> fail_counts_;

  std::atomic<std::uint64_t> durable_index_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<std::uint64_t> passed_over_{0};
  int stall_attempts_ = 0;  // attempts at the entry stalled on; the applier's thread only

  std::mutex interrupt_mu_;
  std::condition_variable interrupt_cv_;
  bool interrupted_ = false;

  mutable std::mutex flush_mu_;
  Clock::TimePoint last_flush_{};
  Clock::TimePoint stalled_at_{};
};

}  // namespace keldra::cluster::raft
