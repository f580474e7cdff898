#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/users/entities.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/service.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft {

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
  keldra::Status SubmitConnectorHostUpsert(const Context& ctx,
                                           const hosts::ConnectorHostInfo& info);
  keldra::Status SubmitHostPendingDelete(const Context& ctx, std::string_view change_id);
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
  // The connector registry's writes, in their replicated form (never the row id, status or
  // times).
  keldra::Status SubmitConnectorUpsert(const Context& ctx, const ConnectorUpsertPayload& c);
  keldra::Status SubmitConnectorDelete(const Context& ctx, std::string_view type,
                                       std::string_view fingerprint, bool remove_hosts);
  // The gateway's writes. Unlike the others they report a failure of the leader's applier: the
  // gateway must not show a route as saved that the leader could not store.
  keldra::Status SubmitGatewayRouteUpsert(const Context& ctx, const GatewayRouteUpsertPayload& r);
  keldra::Status SubmitGatewayRouteDelete(const Context& ctx, std::string_view route_id);
  keldra::Status SubmitGatewayBlockUpsert(const Context& ctx, const GatewayBlockUpsertPayload& b);
  keldra::Status SubmitGatewayBlockDelete(const Context& ctx, std::string_view block_id);
  keldra::Status SubmitGatewayRouteNetBirdState(const Context& ctx, std::string_view route_id,
                                                const std::optional<NetBirdState>& state);

  // Republish rows of the local database into the log, one submit per row, stopping at the
  // first failure; they answer how many rows went through (0 with the layer off).
  Result<int> BackfillLocalUsers(const Context& ctx, auth::users::UserRepository& users);
  Result<int> BackfillLocalHosts(const Context& ctx, hosts::Repository& hosts);
  // Only the hosts of this cluster: this machine, connector hosts, and hosts whose dashboard URL
  // is one of this cluster's nodes in the peer catalog.
  Result<int> BackfillOwnHosts(const Context& ctx, hosts::Repository& hosts, db::Database& db,
                               const std::string& cluster_id);

  void SetReleaseCheck(MissingReleaseCheck check) { missing_release_ = std::move(check); }
  void SetCapabilityCheck(MissingCapabilityCheck check) { missing_cap_ = std::move(check); }
  // Success unless the layer is on and some node lacks the current release (or capability).
  keldra::Status RequireRelease(const Context& ctx) const override;
  keldra::Status RequireCapability(const Context& ctx, std::string_view capability) const;

 private:
  keldra::Status Submit(const Context& ctx, CommandType type,
                        const nlohmann::ordered_json& payload);
  // The same, also failing when the leader could not apply the committed entry.
  keldra::Status SubmitApplied(const Context& ctx, CommandType type,
                               const nlohmann::ordered_json& payload);
  Result<int> BackfillHosts(const Context& ctx, std::vector<hosts::Host> rows);

  Service* svc_;
  MissingReleaseCheck missing_release_;
  MissingCapabilityCheck missing_cap_;
};

// The payload records of the host commands, in their wire form.
nlohmann::ordered_json HostUpsertPayload(const hosts::HostInfo& info);
nlohmann::ordered_json HostPendingUpsertPayload(const hosts::HostPendingChange& change);
nlohmann::ordered_json PasskeyUpsertPayloadJSON(const auth::users::Passkey& passkey);

}  // namespace keldra::cluster::raft
