#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/payloads.h"
#include "cluster/raft/service.h"
#include "cluster/raft/submitter.h"
#include "cluster/raft/write_gate.h"

namespace keldra::cluster::raft {

// A write refused while some nodes of the cluster run an older release.
inline const Sentinel kErrMixedVersions{"mixed versions"};

// Node ids of cluster members that lack something (a release, a capability).
using MissingReleaseCheck = std::function<std::vector<std::string>(const Context&)>;
using MissingCapabilityCheck =
    std::function<std::vector<std::string>(const Context&, std::string_view capability)>;

// The one object through which the rest of the system writes cluster-wide state: the cluster's
// own commands by name, every subsystem's through Submit (submitter.h). It decides where every
// replicated write goes, from this node's membership (RouteOf): Enabled() says that writes go
// through it rather than to the local database. On a node in no cluster every submit is a
// successful no-op, so callers need not ask first; on a member whose layer is down every submit
// is refused (kErrLayerPaused) and nothing is written.
class Replicator final : public Submitter {
 public:
  explicit Replicator(Service* svc) : svc_(svc) {}

  // True when this node is a member of a cluster, whether or not its layer runs now.
  bool Enabled() const override;
  // What the node knows of its membership. Without a source, a node is a member exactly while
  // its layer runs; a running layer makes it one whatever the source says.
  void SetMembership(std::function<MemberState()> source) { membership_ = std::move(source); }
  MemberState Membership() const;
  keldra::Status SubmitJSON(const Context& ctx, CommandType code,
                            const nlohmann::ordered_json& payload) override;
  keldra::Status SubmitJSONApplied(const Context& ctx, CommandType code,
                                   const nlohmann::ordered_json& payload) override;
  keldra::Status SubmitConfigSet(const Context& ctx, std::string_view key, std::string_view value);
  keldra::Status SubmitPeerNodeAdvertise(const Context& ctx, std::string_view cluster_id,
                                         std::string_view node_id, std::string_view url,
                                         const std::vector<std::string>& capabilities);
  keldra::Status SubmitPeerNodeRemove(const Context& ctx, std::string_view cluster_id,
                                      std::string_view node_id);
  keldra::Status SubmitAuthSecretSet(const Context& ctx, std::string_view jwt_secret,
                                     std::string_view refresh_secret);
  keldra::Status SubmitJoinTokenIssue(const Context& ctx, std::string_view token_hash,
                                      std::chrono::system_clock::time_point expires_at,
                                      std::uint64_t created_by);
  keldra::Status SubmitJoinTokenConsume(const Context& ctx, std::string_view token_hash,
                                        std::string_view node_id, std::string_view node_addr);
  void SetReleaseCheck(MissingReleaseCheck check) { missing_release_ = std::move(check); }
  void SetCapabilityCheck(MissingCapabilityCheck check) { missing_cap_ = std::move(check); }
  // Success unless the layer is on and some node lacks the current release (or capability).
  keldra::Status RequireRelease(const Context& ctx) const override;
  keldra::Status RequireCapability(const Context& ctx, std::string_view capability) const;

 private:
  // The layer runs and takes submits.
  bool Running() const { return svc_ != nullptr && svc_->Enabled(); }
  // The submit itself, once the membership said where it goes.
  Result<SubmitResult> Replicate(const Context& ctx, CommandType code,
                                 const nlohmann::ordered_json& payload);

  Service* svc_;
  std::function<MemberState()> membership_;
  MissingReleaseCheck missing_release_;
  MissingCapabilityCheck missing_cap_;
};

}  // namespace keldra::cluster::raft
