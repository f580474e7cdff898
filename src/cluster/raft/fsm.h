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

// The state machine of the consensus log: it runs the applier of each committed entry's type,
// keeps a durable watermark of what the database already reflects (so a restart skips it), and
// applies the failure policy: retries for transient trouble, a stall that freezes the watermark
// when retries do not help, and a poison rule so one bad entry cannot wedge the log.
class FSM {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;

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
  bool Stalled() const { return stalled_.load(); }
  // The latest entry this node could not apply as its command said (stalled, poisoned, refused
  // by its applier, undecodable or of an unknown type): "index 12, type 40: <error>". Empty
  // while every entry applied.
  std::string LastApplyError() const;

  // Applies the entry with index i; the response is what the submitter on the leader sees as the
  // error of its result.
  std::optional<Error> Apply(std::uint64_t index, std::string_view data);
  Result<std::string> Snapshot();
  keldra::Status Restore(std::string data);

  static bool IsTransientApplyError(const Error& err);

 private:
  keldra::Status RunApplier(const CommandApplier& applier, std::uint64_t index, const Command& cmd);
  int CountFailure(std::uint64_t index);
  void MarkApplied(std::uint64_t index);
  void SetDurable(std::uint64_t index);
  std::chrono::nanoseconds HoldSnapshotFor();
  void Persist(std::uint64_t index, const char* failure_message);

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

  std::deque<std::string> recent_ids_;
  std::unordered_set<std::string> recent_set_;

  void NoteFailure(std::uint64_t index, CommandType type, const Error& err);
  mutable std::mutex last_error_mu_;
  std::string last_error_;

  std::mutex fail_mu_;
  std::unordered_map<std::uint64_t, int> fail_counts_;

  std::atomic<std::uint64_t> durable_index_{0};
  std::atomic<bool> stalled_{false};

  std::mutex flush_mu_;
  Clock::TimePoint last_flush_{};
  Clock::TimePoint stalled_at_{};
};

}  // namespace keldra::cluster::raft
