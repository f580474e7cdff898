#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "cluster/raft/command.h"
#include "cluster/raft/fsm.h"
#include "cluster/raft/service.h"

namespace keldra::testing {

// A leader of a cluster of one: every submit is committed and applied at once by the given
// state machine, and kept for the test to look at.
class LocalRaftLog final : public cluster::raft::DisabledService {
 public:
  explicit LocalRaftLog(cluster::raft::FSM& fsm) : fsm_(fsm) {}
  bool Enabled() const override { return enabled; }
  bool IsLeader() const override { return leader; }
  Result<cluster::raft::SubmitResult> SubmitCommand(const Context&,
                                                    const cluster::raft::Command& cmd,
                                                    std::chrono::nanoseconds) override {
    submitted.push_back(cmd);
    auto err = fsm_.Apply(++index, cluster::raft::EncodeCommand(cmd));
    return cluster::raft::SubmitResult{.Index = index, .Applied = true, .Err = err};
  }

  bool enabled = true, leader = true;
  std::vector<cluster::raft::Command> submitted;
  std::uint64_t index = 0;

 private:
  cluster::raft::FSM& fsm_;
};

}  // namespace keldra::testing
