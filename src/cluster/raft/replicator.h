#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/users/entities.h"
#include "auth/users/service.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/service.h"

namespace keldra::cluster::raft {

// Command codes of the host registry's replicated writes.
inline constexpr CommandType kCmdHostUpsert = 10;
inline constexpr CommandType kCmdHostDelete = 11;
inline constexpr CommandType kCmdHostPendingUpsert = 14;
inline constexpr CommandType kCmdHostPendingApply = 16;
// Accounts and passkeys; accounts are named by e-mail, never by a node's own id.
inline constexpr CommandType kCmdUserUpsert = 40;
inline constexpr CommandType kCmdUserDelete = 41;
inline constexpr CommandType kCmdUserPasswordChange = 45;
inline constexpr CommandType kCmdPasskeyUpsert = 46;
inline constexpr CommandType kCmdPasskeyDelete = 47;
// A cluster_config setting (payload key, value).
inline constexpr CommandType kCmdConfigSet = 50;

// A write refused while some nodes of the cluster run an older release.
inline const Sentinel kErrMixedVersions{"mixed versions"};

// Node ids of cluster members that lack something (a release, a capability).
using MissingReleaseCheck = std::function<std::vector<std::string>(const Context&)>;
using MissingCapabilityCheck =
    std::function<std::vector<std::string>(const Context&, std::string_view capability)>;

// The one object through which the rest of the system writes cluster-wide state. With the layer
// off every submit is a successful no-op, so callers need not ask first.
class Replicator final : public hosts::RaftReplicator, public auth::users::RaftReplicator {
 public:
  explicit Replicator(Service* svc) : svc_(svc) {}

  bool Enabled() const override;
  keldra::Status SubmitHostUpsert(const Context& ctx, const hosts::HostInfo& info) override;
  keldra::Status SubmitHostDelete(const Context& ctx, std::string_view mac) override;
  keldra::Status SubmitHostPendingUpsert(const Context& ctx,
                                         const hosts::HostPendingChange& c) override;
  keldra::Status SubmitHostPendingApply(const Context& ctx, std::string_view change_id) override;
  keldra::Status SubmitConfigSet(const Context& ctx, std::string_view key, std::string_view value);
  keldra::Status SubmitUserUpsert(const Context& ctx, std::string_view email,
                                  std::string_view password_hash, std::string_view role) override;
  keldra::Status SubmitUserDelete(const Context& ctx, std::string_view email) override;
  keldra::Status SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                          std::string_view password_hash) override;
  keldra::Status SubmitPasskeyUpsert(const Context& ctx, const auth::users::Passkey& passkey);
  keldra::Status SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id);

  void SetReleaseCheck(MissingReleaseCheck check) { missing_release_ = std::move(check); }
  void SetCapabilityCheck(MissingCapabilityCheck check) { missing_cap_ = std::move(check); }
  // Success unless the layer is on and some node lacks the current release (or capability).
  keldra::Status RequireRelease(const Context& ctx) const override;
  keldra::Status RequireCapability(const Context& ctx, std::string_view capability) const;

 private:
  keldra::Status Submit(const Context& ctx, CommandType type,
                        const nlohmann::ordered_json& payload);

  Service* svc_;
  MissingReleaseCheck missing_release_;
  MissingCapabilityCheck missing_cap_;
};

// The payload records of the host commands, in their wire form.
nlohmann::ordered_json HostUpsertPayload(const hosts::HostInfo& info);
nlohmann::ordered_json HostPendingUpsertPayload(const hosts::HostPendingChange& change);
nlohmann::ordered_json PasskeyUpsertPayloadJSON(const auth::users::Passkey& passkey);

}  // namespace keldra::cluster::raft
