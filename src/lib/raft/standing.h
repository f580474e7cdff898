#pragma once

#include <chrono>

namespace keldra::raft {

// Whether this node stands for election and takes a hand-over. A node whose state machine cannot
// apply (its database is down or full) still stores and acknowledges entries and still votes, but
// as leader it would answer no write of its own: it does not stand while a voter that can apply may
// win instead, and it turns hand-overs down. Once no leader has been heard of for `stand_after`,
// it stands after all: when every voter is stalled one of them must still lead, or nothing could be
// committed until the databases are back.
class Standing {
 public:
  using Time = std::chrono::steady_clock::time_point;

  Standing(std::chrono::milliseconds stand_after, Time now)
      : stand_after_(stand_after), leader_seen_(now) {}

  // Whether the state machine cannot apply; true when it changed.
  bool SetStalled(bool stalled) {
    if (stalled == stalled_) return false;
    stalled_ = stalled;
    return true;
  }
  bool Stalled() const { return stalled_; }
  // A leader (this node or another) is known at `now`.
  void LeaderKnown(Time now) { leader_seen_ = now; }
  // Whether this node's vote requests (pre-votes included) may go out.
  bool MayStand(Time now) const { return !stalled_ || now - leader_seen_ >= stand_after_; }
  // Whether this node takes a hand-over the leader offers it.
  bool TakesHandOver() const { return !stalled_; }

 private:
  std::chrono::milliseconds stand_after_;
  bool stalled_ = false;
  Time leader_seen_;
};

}  // namespace keldra::raft
