/*
 * Keeps one membership state behind a mutex; each change replaces the whole value, so no detail or
 * retry time from an earlier step survives.
 */
#include "app/clusternode/member_state.h"

namespace keldra::app::clusternode {

using cluster::raft::LayerPause;

// Needs no lock, as no other thread can hold the object yet.
MemberTracker::MemberTracker(bool configured) {
  if (configured) state_ = {.member = true, .pause = LayerPause::kStarting};
}

void MemberTracker::Paused(LayerPause why, std::string detail,
                           std::optional<std::chrono::system_clock::time_point> next_start) {
  std::lock_guard lock(mu_);
  state_ = {.member = true, .pause = why, .detail = std::move(detail), .next_start = next_start};
}

void MemberTracker::Running() {
  std::lock_guard lock(mu_);
  state_ = {.member = true, .pause = LayerPause::kNone};
}

void MemberTracker::Left() {
  std::lock_guard lock(mu_);
  state_ = {};
}

void MemberTracker::Restore(cluster::raft::MemberState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

cluster::raft::MemberState MemberTracker::State() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers read a consistent snapshot.
  return state_;
}

}  // namespace keldra::app::clusternode
