#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace keldra::raft {

// Whether each member answers, judged from when this node last heard from it. The leader hears
// every member several times per election timeout (their answers to its appends), so a member
// it has not heard from for a window has stopped, or cannot reach it.
class ContactTracker {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool answering = false;
    // When it began to answer again, or its last answer before it stopped (when this node
    // never heard it: when it was first judged).
    Time since{};
    // Its last answer; none when never heard.
    std::optional<Time> last_contact;
  };

  // A member answers while its last message is at most `window` old.
  explicit ContactTracker(std::chrono::milliseconds window) : window_(window) {}

  // A message from the member arrived.
  void Heard(std::uint64_t id, Time at);
  // Judging starts anew (this node took over): what it heard stays, its verdicts go.
  void Begin(Time at);
  // Judges every member listed; the others are forgotten.
  void Judge(const std::vector<std::uint64_t>& members, Time now);
  // The member's verdict; none before the first judgement, and none while a member that was
  // never heard is still within its first window (its first answer may be on its way).
  std::optional<Verdict> Of(std::uint64_t id) const;

 private:
  struct Member {
    std::optional<Verdict> verdict;
    Time first_judged{};
  };
  std::chrono::milliseconds window_;
  std::map<std::uint64_t, Time> heard_;
  std::map<std::uint64_t, Member> members_;
};

}  // namespace keldra::raft
