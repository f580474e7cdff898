#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cluster/raft/fsm.h"
#include "lib/raft/engine.h"

namespace keldra::cluster::raft {

// The entry waited for is committed, but this node's state machine cannot store it (or one
// before it) now.
inline const Sentinel kErrApplyStalled{"raft: this node cannot store committed entries now"};

// Runs the state machine off the engine's loop thread. The loop only queues committed entries
// here, so a slow applier (a database write, its retries) never holds up elections, heartbeats or
// replication; a submitter waits here for its entry's outcome. An entry whose submitter is on its
// way (the engine says so) is left to that submitter, which applies it, and any entries before it,
// on its own thread: waking this thread and then the submitter would cost one more thread
// switch on every write. Entries are applied one at a time and in log order, whoever applies them.
// An entry the state machine could not store stays first in the queue and is this thread's to
// try again, after a pause that grows with each failure; nothing after it is applied meanwhile.
class ApplierThread final : public keldra::raft::StateMachine {
 public:
  explicit ApplierThread(FSM* fsm);
  // Stops after the queued entries; an entry that cannot be stored and those behind it are left
  // for the next start, which applies them again from the watermark.
  ~ApplierThread() override;

  // Engine side (loop thread).
  void Apply(std::uint64_t index, std::string data, bool caller_waits) override;
  // Refused while entries are still queued: the snapshot must be the state at the engine's last
  // applied index. Once accepted, entries wait in the queue until the dump is read, so it shows
  // exactly that index while the engine goes on replicating.
  keldra::Status PrepareSnapshot() override;
  // Worker thread: the dump; releases the held entries when it is read.
  Result<std::string> Snapshot() override;
  void FinishSnapshot() override;
  // Waits for the queue to drain, then restores.
  keldra::Status Restore(std::string data) override;

  // The state machine's response for the entry, once it has been applied; kErrDeadlineExceeded
  // when the deadline passes first, kErrApplyStalled as soon as an entry up to `index` has been
  // refused at least twice in a row (the database is down or full: waiting on says nothing more),
  // at once when that was so before the caller came. Entries
  // up to `index` that were left to their submitters are applied here, on the caller's thread, when
  // nothing else is being applied; one that cannot be applied before the deadline goes back to the
  // applier's thread.
  Result<std::optional<Error>> Wait(std::uint64_t index,
                                    std::chrono::steady_clock::time_point deadline);

  // Every entry handed over so far has been applied. The engine counts entries the state
  // machine never sees (barriers, configuration changes) as applied at once; with nothing
  // queued here its applied index is this node's too.
  bool CaughtUp();

  void Stop();

 private:
  struct Queued {
    std::uint64_t index = 0;
    std::string data;
    bool caller_waits = false;
  };

  void Run();
  void Release();
  // Whether the applier's thread may take the first queued entry (with mu_ held).
  bool ThreadMayApply() const;
  // Applies the first queued entry, mu_ held on entry and on return (released meanwhile), and
  // wakes the submitters whose entries are now applied.
  void ApplyFirst(std::unique_lock<std::mutex>& lock);
  // Wakes the one submitter that may apply the first queued entry, when nobody applies now. Each
  // submitter waits on a condition variable of its own: with eight of them waiting, waking all
  // at every entry would cost a thread switch each for seven that go back to sleep.
  void HandOn();

  FSM* fsm_;
  std::mutex mu_;
  std::condition_variable cv_;         // Restore: an entry was applied
  std::condition_variable thread_cv_;  // the applier's thread: there is work for it
  std::deque<Queued> queue_;
  std::multimap<std::uint64_t, std::condition_variable*> waiters_;  // submitters, by their index
  std::uint64_t handed_ = 0;                                        // last index queued
  std::uint64_t done_ = 0;                                          // last index applied
  std::uint64_t orphaned_ = 0;  // entries left to submitters up to here are the thread's again
  // Attempts in a row that could not store the first queued entry, and when to try it again.
  int store_failures_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  bool applying_ = false;  // an entry is being applied (on some thread)
  // Recent responses by index; older ones are dropped (their submitters have long gone).
  std::map<std::uint64_t, std::optional<Error>> outcomes_;
  bool stopping_ = false;
  bool held_ = false;  // a snapshot is being read: apply nothing
  std::thread thread_;
};

}  // namespace keldra::cluster::raft
