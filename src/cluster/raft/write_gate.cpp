/*
 * Decides where a write of replicated state may go and, when it may go nowhere, builds the
 * refusal. RouteOf makes the choice from the member state. LayerPaused builds the refusal:
 * PauseText joins the phrase from CauseOf with the state's detail and the wait from RetryAfterOf,
 * and the same text goes both to the overload note and into the error. Nothing is kept between
 * calls; the results depend on the state passed in and the clock.
 */
#include "cluster/raft/write_gate.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/overload.h"

namespace keldra::cluster::raft {

// Membership is tested first, so the pause of a node in no cluster has no effect: member false
// with kStarting still gives kLocal.
WriteRoute RouteOf(const MemberState& state) {
  if (!state.member) return WriteRoute::kLocal;
  return state.pause == LayerPause::kNone ? WriteRoute::kReplicate : WriteRoute::kRefuse;
}

namespace {

std::string CauseOf(LayerPause pause) {
  switch (pause) {
    case LayerPause::kNone:
      return "this node's cluster layer takes no writes now";
    case LayerPause::kStarting:
      return "this node's cluster layer is starting";
    case LayerPause::kMoving:
      return "this node's cluster layer is restarting to move to a new address";
    case LayerPause::kStorageRestart:
      return "this node's cluster layer is restarting after its files could not be written";
    case LayerPause::kStorageFault:
      return "this node's cluster layer is stopped: it cannot write its files";
    case LayerPause::kWaitingToStart:
      return "this node's cluster layer is stopped by a storage fault and starts again once its "
             "files can be written";
    case LayerPause::kStartFailed:
      return "this node's cluster layer did not start";
    case LayerPause::kRemoved:
      return "this node is no longer a member of its cluster: it was removed, or it left";
  }
  return "this node's cluster layer takes no writes now";
}

}  // namespace

std::chrono::seconds RetryAfterOf(const MemberState& state,
                                  std::chrono::system_clock::time_point now) {
  if (state.pause == LayerPause::kRemoved) return std::chrono::seconds(0);
  if (!state.next_start) return kLayerPausedRetryAfter;
  // Rounding up keeps a caller from returning before the start: 3.2 seconds left gives 4. A start
  // time already reached gives zero or less, which becomes 1.
  auto left = std::chrono::ceil<std::chrono::seconds>(*state.next_start - now);
  return std::max(left, std::chrono::seconds(1));
}

std::string PauseText(const MemberState& state) {
  std::string cause = CauseOf(state.pause);
  if (!state.detail.empty()) cause += " (" + state.detail + ")";
  if (state.pause == LayerPause::kRemoved) {
    return cause +
           "; nothing was written — join this node to a cluster again, or make the change on a "
           "member";
  }
  const auto retry = RetryAfterOf(state, std::chrono::system_clock::now());
  if (state.next_start)
    cause += fmt::format("; it tries to start again in {} seconds", retry.count());
  return fmt::format("{}; nothing was written — try again in {} seconds", cause, retry.count());
}

Error LayerPaused(const MemberState& state) {
  std::string text = PauseText(state);
  overload::NoteUnavailable(RetryAfterOf(state, std::chrono::system_clock::now()), text);
  return WrapAs(kErrLayerPaused, text, Error(kErrLayerPaused));
}

}  // namespace keldra::cluster::raft
