#pragma once

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/raft/service.h"

namespace keldra::testing {

// An enabled consensus layer that keeps what it is asked to submit. Each submit is committed
// with an applier error of the leader (which a plain submit must not report), or fails as
// without a leader: every one while `fail` is set, or only the one numbered `fail_at`.
class RecordingRaft final : public cluster::raft::DisabledService {
 public:
  bool Enabled() const override { return true; }
  Result<cluster::raft::SubmitResult> SubmitCommand(const Context&,
                                                    const cluster::raft::Command& cmd,
                                                    std::chrono::nanoseconds timeout) override {
    commands.push_back(cmd);
    timeouts.push_back(timeout);
    if (fail || static_cast<int>(commands.size()) == fail_at) return Failf("raft: no leader");
    return cluster::raft::SubmitResult{
        .Index = commands.size(), .Applied = true, .Err = Error("applier failed")};
  }

  std::vector<cluster::raft::CommandType> Types() const {
    std::vector<cluster::raft::CommandType> out;
    for (const auto& c : commands) out.push_back(c.Type);
    return out;
  }

  std::vector<cluster::raft::Command> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  bool fail = false;
  int fail_at = 0;
};

// A command a test expects to have gone out, in the order of submitting.
struct Submitted {
  cluster::raft::CommandType type;
  const char* payload;
};

// Each command went out as expected, within the replicator's budget of 5 s.
inline void ExpectSubmitted(const RecordingRaft& node, const std::vector<Submitted>& want) {
  ASSERT_EQ(node.commands.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(node.commands[i].Type, want[i].type) << i;
    EXPECT_EQ(node.commands[i].Payload, want[i].payload) << i;
    EXPECT_EQ(node.timeouts[i], std::chrono::seconds(5)) << i;
  }
}

}  // namespace keldra::testing
