#pragma once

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

// Runs the state machine on a thread of its own. The engine's loop thread only queues committed
// entries here, so a slow applier (a database write, its retries) never holds up elections,
// heartbeats or replication; a submitter waits here for its entry's outcome.
class ApplierThread final : public keldra::raft::StateMachine {
 public:
  explicit ApplierThread(FSM* fsm);
  ~ApplierThread() override;  // stops after the queued entries

  // Engine side (loop thread).
  void Apply(std::uint64_t index, std::string data) override;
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
  // when the deadline passes first.
  Result<std::optional<Error>> Wait(std::uint64_t index,
                                    std::chrono::steady_clock::time_point deadline);

  // Every entry handed over so far has been applied. The engine counts entries the state
  // machine never sees (barriers, configuration changes) as applied at once; with nothing
  // queued here its applied index is this node's too.
  bool CaughtUp();

  void Stop();

 private:
  void Run();
  void Release();

  FSM* fsm_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::uint64_t, std::string>> queue_;
  std::uint64_t handed_ = 0;  // last index queued
  std::uint64_t done_ = 0;    // last index applied
  // Recent responses by index; older ones are dropped (their submitters have long gone).
  std::map<std::uint64_t, std::optional<Error>> outcomes_;
  bool stopping_ = false;
  bool held_ = false;  // a snapshot is being read: apply nothing
  std::thread thread_;
};

}  // namespace keldra::cluster::raft
