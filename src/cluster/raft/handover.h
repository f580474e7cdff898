#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "lib/raft/engine.h"

namespace keldra::cluster::raft {

// Whom a leader that cannot apply entries hands its leadership to: a voter that answers it and
// has not turned a hand-over down lately. A voter whose own state machine cannot apply turns it
// down (the engine refuses hand-overs then); it is passed over for `remember`, so the next try
// goes to another voter, and the leader keeps leading when none is left.
class HandOverTargets {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit HandOverTargets(std::chrono::seconds remember = std::chrono::seconds(30))
      : remember_(remember) {}

  // The first voter of the configuration, other than `self`, that the leader's contacts show
  // answering and that has not turned a hand-over down within `remember`; none when there is
  // no such voter.
  std::optional<std::string> Next(const keldra::raft::View& view, const std::string& self,
                                  Time now) const;
  // The voter did not take the hand-over.
  void TurnedDown(const std::string& id, Time now) { turned_down_[id] = now; }

 private:
  std::chrono::seconds remember_;
  std::map<std::string, Time> turned_down_;
};

}  // namespace keldra::cluster::raft
