#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/base/result.h"

namespace keldra::cluster::raft {

// Why a member's consensus layer takes no writes at this moment.
enum class LayerPause {
  kNone,            // it runs and takes writes
  kStarting,        // it is being started (a join, an activation)
  kMoving,          // it restarts under a new address
  kStorageRestart,  // it restarts now that its files can be written again
  kStorageFault,    // its engine stopped: its files cannot be written
  kWaitingToStart,  // a start after a storage fault failed; it is started again once it can be
  kStartFailed,     // it did not start; started again by itself when `next_start` is set
  kRemoved,         // it runs, but its cluster no longer counts this node in
};

// What this node knows of its own membership now: whether it belongs to a cluster (configured or
// joined, and not left) whatever its layer does, and why the layer takes no writes when it
// takes none.
struct MemberState {
  bool member = false;
  LayerPause pause = LayerPause::kNone;
  // The fault or failure behind the pause, in the words of whoever met it.
  std::string detail;
  // When a layer that did not start is tried again by itself; none when nothing tries it.
  std::optional<std::chrono::system_clock::time_point> next_start;
};

// Where a write of replicated state goes.
enum class WriteRoute {
  kLocal,      // this node is in no cluster: its own database
  kReplicate,  // into the cluster's log
  kRefuse,     // nowhere: a member whose layer is down must not write alone
};

// The one decision every replicated write follows. A member never writes replicated state
// locally: a row written on one node alone is never sent to the others, and is gone as soon as
// that node takes a snapshot from the cluster.
WriteRoute RouteOf(const MemberState& state);

// A write refused because this node's layer takes none now (kRefuse). Nothing was written.
inline const Sentinel kErrLayerPaused{"raft: this node's cluster layer takes no writes now"};
inline constexpr std::chrono::seconds kLayerPausedRetryAfter{5};

// When the caller may try again: the next start of a layer that did not start, or a few seconds;
// zero for a node its cluster removed, which takes no writes until it joins one again.
std::chrono::seconds RetryAfterOf(const MemberState& state,
                                  std::chrono::system_clock::time_point now);
// The refusal's words: the cause, that nothing was written and when the caller may try again.
std::string PauseText(const MemberState& state);
// The refusal itself, an error carrying kErrLayerPaused. The HTTP layer is told on this thread,
// so that whichever handler meets it answers 503 leader_unavailable with the cause and a
// Retry-After, instead of a server error.
Error LayerPaused(const MemberState& state);

}  // namespace keldra::cluster::raft
