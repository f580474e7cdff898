/*
 * Picks the next hand-over candidate by walking the configuration in order and returning the first
 * server that passes each check.
 */
#include "cluster/raft/handover.h"

#include <algorithm>

namespace keldra::cluster::raft {

std::optional<std::string> HandOverTargets::Next(const keldra::raft::View& view,
                                                 const std::string& self, Time now) const {
  for (const keldra::raft::Server& s : view.configuration) {
    if (s.id == self || s.suffrage != keldra::raft::Suffrage::kVoter) continue;
    // A voter with no contact entry counts as not answering.
    bool answering = std::ranges::any_of(
        view.contacts, [&](const auto& c) { return c.id == s.id && c.answering; });
    if (!answering) continue;
    // With 30 s, a refusal 5 s old skips the voter; one exactly 30 s old does not.
    if (auto it = turned_down_.find(s.id);
        it != turned_down_.end() && now - it->second < remember_) {
      continue;
    }
    return s.id;
  }
  return std::nullopt;
}

}  // namespace keldra::cluster::raft
