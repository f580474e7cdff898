#include "cluster/raft/write_gate.h"

#include <fmt/format.h>

#include "lib/base/overload.h"

namespace keldra::cluster::raft {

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
  }
  return "this node's cluster layer takes no writes now";
}

}  // namespace

std::string PauseText(const MemberState& state) {
  std::string cause = CauseOf(state.pause);
  if (!state.detail.empty()) cause += " (" + state.detail + ")";
  return fmt::format("{}; nothing was written — try again in {} seconds", cause,
                     kLayerPausedRetryAfter.count());
}

Error LayerPaused(const MemberState& state) {
  std::string text = PauseText(state);
  overload::NoteUnavailable(kLayerPausedRetryAfter, text);
  return WrapAs(kErrLayerPaused, text, Error(kErrLayerPaused));
}

}  // namespace keldra::cluster::raft
