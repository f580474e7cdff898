/*
 * Decides where each cluster-wide write goes and sends it there. The named submits build a payload
 * record and pass it to Submit, and the JSON entry points SubmitJSON and SubmitJSONApplied both
 * run through Replicate, which asks Membership and RouteOf whether to do nothing, refuse or submit
 * to the service. The two differ in what they make of a committed entry the leader could not
 * apply. RequireRelease and RequireCapability are guards of their own, which Replicate does not
 * consult.
 */
#include "cluster/raft/replicator.h"

#include "cluster/raft/command_types.h"
#include "lib/base/strings.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

// The timeout handed to the service for one submit, the same for every command type.
constexpr auto kSubmitBudget = 5s;

// The sentinel lets callers recognise the refusal by kind, while the text names the nodes to
// update: {"n2", "n3"} appears as "(n2, n3)".
keldra::Status MixedVersions(const std::vector<std::string>& nodes) {
  return Fail(WrapAs(kErrMixedVersions,
                     "not every node of this cluster runs this version yet (" +
                         strings::Join(nodes, ", ") +
                         ") — update them first; older nodes would silently skip this change",
                     Error("mixed versions")));
}

}  // namespace

MemberState Replicator::Membership() const {
  // The layer can stop or start at any moment, so it is asked once and the steps below judge the
  // same answer.
  const bool running = Running();
  MemberState state = membership_ ? membership_() : MemberState{};
  // A running layer overrides a source that says otherwise, but the pause the source gave is kept:
  // a node can run its layer and still have its writes refused, as after a storage fault.
  if (running) state.member = true;
  if (!membership_) state.member = running;
  // A member whose layer is off for a cause nobody named is off all the same.
  if (state.member && !running && state.pause == LayerPause::kNone) {
    // Without this the refusal would have no cause to tell. A source answering member with no
    // pause, on a node whose layer is down, comes out as kStarting.
    state.pause = LayerPause::kStarting;
  }
  return state;
}

// A refused route counts as enabled too. Otherwise callers would write to their local tables while
// the layer is down, and the node would drift from its cluster.
bool Replicator::Enabled() const { return RouteOf(Membership()) != WriteRoute::kLocal; }

Result<SubmitResult> Replicator::Replicate(const Context& ctx, CommandType type,
                                           const nlohmann::ordered_json& payload) {
  const MemberState state = Membership();
  switch (RouteOf(state)) {
    case WriteRoute::kLocal:
      // An empty result carries no Err, so SubmitJSON and SubmitJSONApplied both report success
      // for it.
      return SubmitResult{};
    case WriteRoute::kRefuse:
      return Fail(LayerPaused(state));
    case WriteRoute::kReplicate:
      break;
  }
  auto result = SubmitTyped(ctx, svc_, type, payload, kSubmitBudget);
  // The layer went down between the decision and the submit: refused like any write that finds
  // it down, with the cause as it stands now.
  if (!result && result.error().Is(kErrDisabled)) {
    // The earlier state said to replicate and is out of date, so membership is read again. A node
    // that is no longer a member falls through and returns the service's own error.
    MemberState now = Membership();
    if (now.member) {
      // Membership leaves the pause at kNone when the layer is already running again. This submit
      // failed all the same, so it is given a cause.
      if (now.pause == LayerPause::kNone) now.pause = LayerPause::kStarting;
      return Fail(LayerPaused(now));
    }
  }
  return result;
}

keldra::Status Replicator::SubmitJSON(const Context& ctx, CommandType type,
                                      const nlohmann::ordered_json& payload) {
  auto result = Replicate(ctx, type, payload);
  if (!result) return Fail(result.error());
  // The entry is committed; what the leader's state machine made of it is its own affair.
  return Ok();
}

keldra::Status Replicator::SubmitConfigSet(const Context& ctx, std::string_view key,
                                           std::string_view value) {
  // The views are copied into strings because the record owns its fields.
  return Submit(ctx, *this, command::kConfigSet,
                ConfigSetPayload{.Key = std::string(key), .Value = std::string(value)});
}

keldra::Status Replicator::SubmitJSONApplied(const Context& ctx, CommandType type,
                                             const nlohmann::ordered_json& payload) {
  // Three outcomes have to be told apart: the submit failed, the entry was committed but not
  // applied, or both went well. Only the last, or a node in no cluster, gives success.
  auto result = Replicate(ctx, type, payload);
  if (!result) return Fail(result.error());
  if (result->Err) {
    // A refusal is the log's answer, alike on every node of any build: it goes back as it is.
    if (result->Err->Is(kErrRefused)) return Fail(*result->Err);
    // The text becomes "committed, but the leader failed to apply it: " followed by the leader's
    // message and the advice. A caller must not read this error as "nothing was written", since
    // the entry is in the log.
    return Fail(Wrap(
        "committed, but the leader failed to apply it",
        Error(result->Err->Message() +
              " — if the leader runs an older keldra build, update it; the change is retried by "
              "the backfill on the next restart")));
  }
  return Ok();
}

keldra::Status Replicator::SubmitPeerNodeAdvertise(const Context& ctx, std::string_view cluster_id,
                                                   std::string_view node_id, std::string_view url,
                                                   const std::vector<std::string>& capabilities) {
  return Submit(ctx, *this, command::kPeerNodeAdvertise,
                PeerNodeAdvertisePayload{.ClusterID = std::string(cluster_id),
                                         .NodeID = std::string(node_id),
                                         .URL = std::string(url),
                                         .Capabilities = capabilities});
}

keldra::Status Replicator::SubmitPeerNodeRemove(const Context& ctx, std::string_view cluster_id,
                                                std::string_view node_id) {
  return Submit(
      ctx, *this, command::kPeerNodeRemove,
      PeerNodeRemovePayload{.ClusterID = std::string(cluster_id), .NodeID = std::string(node_id)});
}

keldra::Status Replicator::SubmitAuthSecretSet(const Context& ctx, std::string_view jwt_secret,
                                               std::string_view refresh_secret) {
  return Submit(ctx, *this, command::kAuthSecretSet,
                AuthSecretSetPayload{.JWTSecret = std::string(jwt_secret),
                                     .RefreshSecret = std::string(refresh_secret)});
}

keldra::Status Replicator::SubmitJoinTokenIssue(const Context& ctx, std::string_view token_hash,
                                                std::chrono::system_clock::time_point expires_at,
                                                std::uint64_t created_by) {
  return Submit(
      ctx, *this, command::kJoinTokenIssue,
      JoinTokenIssuePayload{
          .TokenHash = std::string(token_hash), .ExpiresAt = expires_at, .CreatedBy = created_by});
}

keldra::Status Replicator::SubmitJoinTokenConsume(const Context& ctx, std::string_view token_hash,
                                                  std::string_view node_id,
                                                  std::string_view node_addr) {
  return Submit(ctx, *this, command::kJoinTokenConsume,
                JoinTokenConsumePayload{.TokenHash = std::string(token_hash),
                                        .ByNodeID = std::string(node_id),
                                        .ByNodeAddr = std::string(node_addr)});
}

keldra::Status Replicator::RequireRelease(const Context& ctx) const {
  // A layer that is down refuses the write itself; nobody's release is known meanwhile.
  if (!Running() || !missing_release_) return Ok();
  // An empty list means no node lags behind; any name in it refuses the write.
  auto nodes = missing_release_(ctx);
  if (nodes.empty()) return Ok();
  return MixedVersions(nodes);
}

keldra::Status Replicator::RequireCapability(const Context& ctx,
                                             std::string_view capability) const {
  // With no check installed the capability counts as present, so the check has to be set before
  // this guard can refuse anything.
  if (!Running() || !missing_cap_) return Ok();
  auto nodes = missing_cap_(ctx, capability);
  if (nodes.empty()) return Ok();
  return MixedVersions(nodes);
}

}  // namespace keldra::cluster::raft
