#include "lib/raft/contacts.h"

#include <set>

namespace keldra::raft {

void ContactTracker::Heard(std::uint64_t id, Time at) {
  auto [it, added] = heard_.emplace(id, at);
  if (!added && it->second < at) it->second = at;
}

void ContactTracker::Begin(Time) { members_.clear(); }

void ContactTracker::Judge(const std::vector<std::uint64_t>& members, Time now) {
  const std::set<std::uint64_t> listed(members.begin(), members.end());
  std::erase_if(members_, [&](const auto& m) { return !listed.contains(m.first); });
  std::erase_if(heard_, [&](const auto& h) { return !listed.contains(h.first); });
  for (std::uint64_t id : listed) {
    std::optional<Time> last;
    if (auto h = heard_.find(id); h != heard_.end()) last = h->second;
    const bool answering = last && now - *last <= window_;
    auto [it, added] = members_.try_emplace(id, Member{.first_judged = now});
    Member& m = it->second;
    if (!m.verdict) {
      // A member never heard gets one window for its first answer before it counts as down.
      if (!last && now - m.first_judged < window_) continue;
      // Answering at the first judgement: for as long as this node can tell, at most since
      // judging began.
      const Time since = answering ? std::max(m.first_judged, std::min(*last, now))
                                   : last.value_or(m.first_judged);
      m.verdict = Verdict{.answering = answering, .since = since, .last_contact = last};
      continue;
    }
    m.verdict->last_contact = last;
    if (m.verdict->answering != answering) {
      m.verdict->answering = answering;
      // Back: since the answer that brought it back. Gone: since its last answer.
      m.verdict->since = *last;
    }
  }
}

std::optional<ContactTracker::Verdict> ContactTracker::Of(std::uint64_t id) const {
  auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second.verdict;
}

}  // namespace keldra::raft
