#include "cluster/raft/replicator.h"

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
  return Submit(ctx, kCmdHostUpsert, HostUpsertPayload(info));
}

keldra::Status Replicator::SubmitHostDelete(const Context& ctx, std::string_view mac) {
  return Submit(ctx, kCmdHostDelete, {{"host_mac", mac}});
}

keldra::Status Replicator::SubmitHostPendingUpsert(const Context& ctx,
                                                   const hosts::HostPendingChange& c) {
  return Submit(ctx, kCmdHostPendingUpsert, HostPendingUpsertPayload(c));
}

keldra::Status Replicator::SubmitHostPendingApply(const Context& ctx, std::string_view change_id) {
  return Submit(ctx, kCmdHostPendingApply, {{"change_id", change_id}});
}

keldra::Status Replicator::SubmitConfigSet(const Context& ctx, std::string_view key,
                                           std::string_view value) {
  return Submit(ctx, kCmdConfigSet, {{"key", key}, {"value", value}});
}

keldra::Status Replicator::SubmitUserUpsert(const Context& ctx, std::string_view email,
                                            std::string_view password_hash, std::string_view role) {
  // A role change carries no hash; the appliers then leave the stored one alone.
  nlohmann::ordered_json payload{{"email", email}};
  if (!password_hash.empty()) payload["password_hash"] = password_hash;
  payload["role"] = role;
  return Submit(ctx, kCmdUserUpsert, payload);
}

keldra::Status Replicator::SubmitUserDelete(const Context& ctx, std::string_view email) {
  return Submit(ctx, kCmdUserDelete, {{"email", email}});
}

keldra::Status Replicator::SubmitUserPasswordChange(const Context& ctx, std::string_view email,
                                                    std::string_view password_hash) {
  return Submit(ctx, kCmdUserPasswordChange, {{"email", email}, {"password_hash", password_hash}});
}

keldra::Status Replicator::SubmitPasskeyUpsert(const Context& ctx,
                                               const auth::users::Passkey& passkey) {
  return Submit(ctx, kCmdPasskeyUpsert, PasskeyUpsertPayloadJSON(passkey));
}

keldra::Status Replicator::SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id) {
  return Submit(ctx, kCmdPasskeyDelete, {{"credential_id", credential_id}});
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
