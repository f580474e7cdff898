#include "cluster/raft/replicator.h"

#include <algorithm>
#include <set>

#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

constexpr auto kSubmitBudget = 5s;

keldra::Status MixedVersions(const std::vector<std::string>& nodes) {
  return Fail(WrapAs(kErrMixedVersions,
                     "not every node of this cluster runs this version yet (" +
                         strings::Join(nodes, ", ") +
                         ") — update them first; older nodes would silently skip this change",
                     Error("mixed versions")));
}

// A backfill's failure says how far it got.
Error WithCount(Error err, int count) {
  return Wrap(fmt::format("after {} rows", count), std::move(err)).WithDetail(count);
}

}  // namespace

nlohmann::ordered_json HostUpsertPayload(const hosts::HostInfo& info) {
  nlohmann::ordered_json j{
      {"name", info.Name},
      {"mac_address", info.MacAddress},
      {"ipv4", info.IPv4},
      {"os", info.OS},
      {"platform", info.Platform},
      {"platform_family", info.PlatformFamily},
      {"platform_version", info.PlatformVersion},
      {"kernel_version", info.KernelVersion},
      {"virtualization_system", info.VirtualizationSystem},
      {"virtualization_role", info.VirtualizationRole},
      {"host_id", info.HostID},
  };
  if (!info.HardwareUUID.empty()) j["hardware_uuid"] = info.HardwareUUID;
  if (info.BootTime != 0) j["boot_time"] = info.BootTime;
  return j;
}

nlohmann::ordered_json HostPendingUpsertPayload(const hosts::HostPendingChange& c) {
  nlohmann::ordered_json j{{"change_id", c.ChangeID}, {"host_mac", c.HostMAC}};
  if (!c.HostName.empty()) j["host_name"] = c.HostName;
  if (!c.Source.empty()) j["source"] = c.Source;
  if (!c.Changes.empty()) {
    // Carried as the JSON array itself, not as a string holding it.
    auto parsed = nlohmann::ordered_json::parse(c.Changes, nullptr, false);
    if (!parsed.is_discarded()) j["changes"] = std::move(parsed);
  }
  if (!c.Fingerprint.empty()) j["fingerprint"] = c.Fingerprint;
  if (!c.Status.empty()) j["status"] = c.Status;
  return j;
}

nlohmann::ordered_json PasskeyUpsertPayloadJSON(const auth::users::Passkey& p) {
  return {{"credential_id", p.CredentialID},
          {"user_email", p.UserEmail},
          {"user_handle", p.UserHandle},
          {"credential", p.Credential},
          {"name", p.Name},
          {"rp_id", p.RPID},
          {"created_at", FormatRFC3339(p.CreatedAt)},
          {"last_used_at", FormatRFC3339(p.LastUsedAt)}};
}

bool Replicator::Enabled() const { return svc_ != nullptr && svc_->Enabled(); }

keldra::Status Replicator::Submit(const Context& ctx, CommandType type,
                                  const nlohmann::ordered_json& payload) {
  if (!Enabled()) return Ok();
  auto result = SubmitTyped(ctx, svc_, type, payload, kSubmitBudget);
  if (!result) return Fail(result.error());
  // The entry is committed; what the leader's state machine made of it is its own affair.
  return Ok();
}

keldra::Status Replicator::SubmitHostUpsert(const Context& ctx, const hosts::HostInfo& info) {
  return Submit(ctx, command::kHostUpsert, HostUpsertPayload(info));
}

keldra::Status Replicator::SubmitHostDelete(const Context& ctx, std::string_view mac) {
  return Submit(ctx, command::kHostDelete, {{"host_mac", mac}});
}

keldra::Status Replicator::SubmitHostPendingUpsert(const Context& ctx,
                                                   const hosts::HostPendingChange& c) {
  return Submit(ctx, command::kHostPendingUpsert, HostPendingUpsertPayload(c));
}

keldra::Status Replicator::SubmitHostPendingApply(const Context& ctx, std::string_view change_id) {
  return Submit(ctx, command::kHostPendingApply, {{"change_id", change_id}});
}

keldra::Status Replicator::SubmitConfigSet(const Context& ctx, std::string_view key,
                                           std::string_view value) {
  return Submit(ctx, command::kConfigSet, {{"key", key}, {"value", value}});
}

keldra::Status Replicator::SubmitUserUpsert(const Context& ctx, std::string_view email,
                                            std::string_view password_hash, std::string_view role) {
  // A role change carries no hash; the appliers then leave the stored one alone.
  nlohmann::ordered_json payload{{"email", email}};
  if (!password_hash.empty()) payload["password_hash"] = password_hash;
  payload["role"] = role;
  return Submit(ctx, command::kUserUpsert, payload);
}

keldra::Status Replicator::SubmitUserDelete(const Context& ctx, std::string_view email) {
  return Submit(ctx, command::kUserDelete, {{"email", email}});
}

keldra::Status Replicator::SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                                    std::string_view password_hash) {
  return Submit(ctx, command::kUserPasswordChange,
                {{"email", email}, {"password_hash", password_hash}});
}

keldra::Status Replicator::SubmitPasskeyUpsert(const Context& ctx,
                                               const auth::users::Passkey& passkey) {
  return Submit(ctx, command::kPasskeyUpsert, PasskeyUpsertPayloadJSON(passkey));
}

keldra::Status Replicator::SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id) {
  return Submit(ctx, command::kPasskeyDelete, {{"credential_id", credential_id}});
}

keldra::Status Replicator::SubmitApplied(const Context& ctx, CommandType type,
                                         const nlohmann::ordered_json& payload) {
  if (!Enabled()) return Ok();
  auto result = SubmitTyped(ctx, svc_, type, payload, kSubmitBudget);
  if (!result) return Fail(result.error());
  if (result->Err) {
    return Fail(Wrap(
        "committed, but the leader failed to apply it",
        Error(result->Err->Message() +
              " — if the leader runs an older keldra build, update it; the change is retried by "
              "the backfill on the next restart")));
  }
  return Ok();
}

keldra::Status Replicator::SubmitConnectorHostUpsert(const Context& ctx,
                                                     const hosts::ConnectorHostInfo& info) {
  auto payload = HostUpsertPayload(info);
  if (!info.HostType.empty()) payload["host_type"] = info.HostType;
  if (!info.ParentMAC.empty()) payload["parent_mac"] = info.ParentMAC;
  if (!info.ExternalID.empty()) payload["external_id"] = info.ExternalID;
  if (!info.GuestStatus.empty()) payload["guest_status"] = info.GuestStatus;
  return Submit(ctx, command::kConnectorHostUpsert, payload);
}

keldra::Status Replicator::SubmitHostPendingDelete(const Context& ctx, std::string_view change_id) {
  return Submit(ctx, command::kHostPendingDelete, {{"change_id", change_id}});
}

keldra::Status Replicator::SubmitPeerNodeAdvertise(const Context& ctx, std::string_view cluster_id,
                                                   std::string_view node_id, std::string_view url,
                                                   const std::vector<std::string>& capabilities) {
  return Submit(ctx, command::kPeerNodeAdvertise,
                ToJson(PeerNodeAdvertisePayload{.ClusterID = std::string(cluster_id),
                                                .NodeID = std::string(node_id),
                                                .URL = std::string(url),
                                                .Capabilities = capabilities}));
}

keldra::Status Replicator::SubmitPeerNodeRemove(const Context& ctx, std::string_view cluster_id,
                                                std::string_view node_id) {
  return Submit(ctx, command::kPeerNodeRemove,
                ToJson(PeerNodeRemovePayload{.ClusterID = std::string(cluster_id),
                                             .NodeID = std::string(node_id)}));
}

keldra::Status Replicator::SubmitAuthSecretSet(const Context& ctx, std::string_view jwt_secret,
                                               std::string_view refresh_secret) {
  return Submit(ctx, command::kAuthSecretSet,
                ToJson(AuthSecretSetPayload{.JWTSecret = std::string(jwt_secret),
                                            .RefreshSecret = std::string(refresh_secret)}));
}

keldra::Status Replicator::SubmitJoinTokenIssue(const Context& ctx, std::string_view token_hash,
                                                std::chrono::system_clock::time_point expires_at,
                                                std::uint64_t created_by) {
  return Submit(
      ctx, command::kJoinTokenIssue,
      ToJson(JoinTokenIssuePayload{
          .TokenHash = std::string(token_hash), .ExpiresAt = expires_at, .CreatedBy = created_by}));
}

keldra::Status Replicator::SubmitJoinTokenConsume(const Context& ctx, std::string_view token_hash,
                                                  std::string_view node_id,
                                                  std::string_view node_addr) {
  return Submit(ctx, command::kJoinTokenConsume,
                ToJson(JoinTokenConsumePayload{.TokenHash = std::string(token_hash),
                                               .ByNodeID = std::string(node_id),
                                               .ByNodeAddr = std::string(node_addr)}));
}

keldra::Status Replicator::SubmitConnectorUpsert(const Context& ctx,
                                                 const ConnectorUpsertPayload& c) {
  return Submit(ctx, command::kConnectorUpsert, ToJson(c));
}

keldra::Status Replicator::SubmitConnectorDelete(const Context& ctx, std::string_view type,
                                                 std::string_view fingerprint, bool remove_hosts) {
  return Submit(ctx, command::kConnectorDelete,
                ToJson(ConnectorDeletePayload{.Type = std::string(type),
                                              .Fingerprint = std::string(fingerprint),
                                              .RemoveHosts = remove_hosts}));
}

keldra::Status Replicator::SubmitGatewayRouteUpsert(const Context& ctx,
                                                    const GatewayRouteUpsertPayload& r) {
  return SubmitApplied(ctx, command::kGatewayRouteUpsert, ToJson(r));
}

keldra::Status Replicator::SubmitGatewayRouteDelete(const Context& ctx, std::string_view route_id) {
  return SubmitApplied(ctx, command::kGatewayRouteDelete,
                       ToJson(GatewayRouteDeletePayload{.RouteID = std::string(route_id)}));
}

keldra::Status Replicator::SubmitGatewayBlockUpsert(const Context& ctx,
                                                    const GatewayBlockUpsertPayload& b) {
  return SubmitApplied(ctx, command::kGatewayBlockUpsert, ToJson(b));
}

keldra::Status Replicator::SubmitGatewayBlockDelete(const Context& ctx, std::string_view block_id) {
  return SubmitApplied(ctx, command::kGatewayBlockDelete,
                       ToJson(GatewayBlockDeletePayload{.BlockID = std::string(block_id)}));
}

keldra::Status Replicator::SubmitGatewayRouteNetBirdState(
    const Context& ctx, std::string_view route_id, const std::optional<NetBirdState>& state) {
  return SubmitApplied(
      ctx, command::kGatewayRouteNetBirdState,
      ToJson(GatewayRouteNetBirdStatePayload{.RouteID = std::string(route_id), .State = state}));
}

Result<int> Replicator::BackfillLocalUsers(const Context& ctx, auth::users::UserRepository& users) {
  if (!Enabled()) return 0;
  constexpr int kPage = 100;
  int count = 0;
  for (int offset = 0;; offset += kPage) {
    auto page = users.List(ctx, offset, kPage);
    if (!page) return Fail(page.error());
    for (const auto& u : *page) {
      if (auto st = SubmitUserUpsert(ctx, u.Email, u.PasswordHash, u.Role); !st) {
        return Fail(WithCount(st.error(), count));
      }
      count++;
    }
    if (static_cast<int>(page->size()) < kPage) return count;
  }
}

Result<int> Replicator::BackfillHosts(const Context& ctx, std::vector<hosts::Host> rows) {
  // This machine first, then by id.
  std::ranges::sort(rows, [](const hosts::Host& a, const hosts::Host& b) { return a.ID < b.ID; });
  int count = 0;
  for (const auto& h : rows) {
    if (h.MacAddress.empty()) continue;
    hosts::ConnectorHostInfo info;
    info.Name = h.Name;
    info.MacAddress = h.MacAddress;
    info.IPv4 = h.IPv4;
    info.OS = h.OS;
    info.Platform = h.Platform;
    info.PlatformFamily = h.PlatformFamily;
    info.PlatformVersion = h.PlatformVersion;
    info.KernelVersion = h.KernelVersion;
    info.VirtualizationSystem = h.VirtualizationSystem;
    info.VirtualizationRole = h.VirtualizationRole;
    info.HostID = h.SystemHostID;
    info.HardwareUUID = h.HardwareUUID;
    info.BootTime = h.BootTime;
    info.HostType = h.HostType;
    info.ParentMAC = h.ParentMAC;
    info.ExternalID = h.ExternalID;
    info.GuestStatus = h.GuestStatus;
    keldra::Status st = Ok();
    if (h.Source == "connector") {
      st = SubmitConnectorHostUpsert(ctx, info);
    } else {
      st = SubmitHostUpsert(ctx, info);
      if (st && !h.ExternalID.empty()) st = SubmitConnectorHostUpsert(ctx, info);
    }
    if (!st) return Fail(WithCount(st.error(), count));
    count++;
  }
  return count;
}

Result<int> Replicator::BackfillLocalHosts(const Context& ctx, hosts::Repository& hosts) {
  if (!Enabled()) return 0;
  auto rows = hosts.GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  return BackfillHosts(ctx, std::move(*rows));
}

Result<int> Replicator::BackfillOwnHosts(const Context& ctx, hosts::Repository& hosts,
                                         db::Database& db, const std::string& cluster_id) {
  if (!Enabled()) return 0;
  auto trimmed = [](std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  };
  std::set<std::string> ours;
  if (auto catalog = ListPeerAdvertises(ctx, db); catalog) {
    for (const auto& p : *catalog) {
      if (p.ClusterID != cluster_id) continue;
      std::string url = trimmed(p.URL);
      if (url.empty()) continue;
      ours.insert(url);
      if (std::ranges::find(p.Capabilities, "https") != p.Capabilities.end() &&
          url.starts_with("http://")) {
        ours.insert("https://" + url.substr(7));
      }
    }
  }
  auto rows = hosts.GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<hosts::Host> own;
  for (auto& h : *rows) {
    std::string url = trimmed(h.DashboardURL);
    if (h.ID == 1 || h.Source.find("connector") != std::string::npos ||
        (!url.empty() && ours.contains(url))) {
      own.push_back(std::move(h));
    }
  }
  return BackfillHosts(ctx, std::move(own));
}

keldra::Status Replicator::RequireRelease(const Context& ctx) const {
  if (!Enabled() || !missing_release_) return Ok();
  auto nodes = missing_release_(ctx);
  if (nodes.empty()) return Ok();
  return MixedVersions(nodes);
}

keldra::Status Replicator::RequireCapability(const Context& ctx,
                                             std::string_view capability) const {
  if (!Enabled() || !missing_cap_) return Ok();
  auto nodes = missing_cap_(ctx, capability);
  if (nodes.empty()) return Ok();
  return MixedVersions(nodes);
}

}  // namespace keldra::cluster::raft
