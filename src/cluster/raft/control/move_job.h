#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft::control {

// Where the outcome of a move that was still under way when its request was answered is read.
inline constexpr std::string_view kReattachFollowPath = "/api/v1/raft/reattach";

// A move of this node to a new address, run on a thread of its own: a move whose cluster cannot
// commit it ends only once the undo has read the membership back, which may take longer than the
// server gives a request to be answered. The request waits for it only that long; the move goes
// on and its outcome stays here to be read. One move at a time.
class MoveJob {
 public:
  using Run = std::function<Result<nlohmann::ordered_json>(const Context& ctx)>;

  MoveJob() = default;
  // A move still under way is cancelled and waited for.
  ~MoveJob();
  MoveJob(const MoveJob&) = delete;
  MoveJob& operator=(const MoveJob&) = delete;

  // Starts `run` for a move to `addr`; false, and nothing starts, while another move runs.
  bool Start(std::string addr, Run run);
  // Waits until the move ended or the time came; true when it ended.
  bool WaitUntil(std::chrono::steady_clock::time_point until);

  struct Outcome {
    bool running = false;
    // Nothing was ever started.
    bool none = true;
    std::string addr;
    std::chrono::system_clock::time_point started{}, ended{};
    // Once it ended.
    std::optional<Result<nlohmann::ordered_json>> result;
  };
  Outcome Last() const;

 private:
  // Held through a whole Start: two starts at once must not both wait for the thread before.
  std::mutex start_mu_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  Outcome last_;
  Canceler cancel_;
  std::jthread thread_;
};

}  // namespace keldra::cluster::raft::control
