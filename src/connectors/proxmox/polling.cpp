/*
 * Carries the common part of a poll cycle. ForEach reads the connector list, passes over rows of
 * another type, disabled rows and rows that ShouldPoll declines, and runs the sync callback for
 * the rest one after another on the calling thread. Secret opens a row's token secret and reports
 * a failure through SetStatus, which logs it and writes it to the local row.
 */
#include "connectors/proxmox/polling.h"

namespace keldra::connectors::proxmox {

namespace {

constexpr std::chrono::seconds kListLimit{5};

}  // namespace

// Apart from the limit, the arguments are kept as views, references or a pointer, so what they
// refer to, both callbacks included, must outlive this object. A null raft means standalone.
ConnectorPolling::ConnectorPolling(std::string_view type, std::chrono::seconds sync_limit,
                                   const log::Logger& logger, registry::Repository& connectors,
                                   const registry::Cipher& cipher, HostReplicator* raft,
                                   const std::function<bool(const registry::Connector&)>& owns,
                                   const std::function<bool()>& is_leader)
    : type_(type),
      sync_limit_(sync_limit),
      logger_(logger),
      connectors_(connectors),
      cipher_(cipher),
      raft_(raft),
      owns_(owns),
      is_leader_(is_leader) {}

bool ConnectorPolling::ClusterOn() const { return raft_ != nullptr && raft_->Enabled(); }

bool ConnectorPolling::ShouldPoll(const registry::Connector& c) const {
  if (!ClusterOn()) return true;
  // With neither an owner rule nor a leader callback, a clustered node polls nothing.
  if (!owns_) return is_leader_ && is_leader_();
  return owns_(c);
}

bool ConnectorPolling::ForEach(
    const Context& ctx,
    const std::function<void(const Context&, const registry::Connector&)>& sync) const {
  // This limit covers the list read alone; the syncs below derive theirs from ctx, so a slow list
  // does not shorten them.
  auto [list_ctx, cancel] = WithTimeout(ctx, kListLimit);
  auto rows = connectors_.List(list_ctx);
  if (!rows) {
    logger_.Warn(std::string(type_) + ": list connectors", {{"error", rows.error()}});
    return false;
  }
  for (const auto& c : *rows) {
    if (c.Type != type_) continue;
    if (!c.Enabled) {
      // Written only on the change to disabled, so a connector that stays disabled costs no write
      // per cycle.
      if (c.Status != registry::kStatusDisabled) {
        (void)connectors_.UpdateLocalStatus(ctx, c.ID, registry::kStatusDisabled, "", {});
      }
      continue;
    }
    if (!ShouldPoll(c)) continue;
    auto [sync_ctx, sync_cancel] = WithTimeout(ctx, sync_limit_);
    sync(sync_ctx, c);
  }
  return true;
}

void ConnectorPolling::SetStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                                 const std::string& message) const {
  logger_.Warn(std::string(type_) + ": connector sync failed",
               {{"connector_id", id}, {"status", status}, {"error", message}});
  (void)connectors_.UpdateLocalStatus(ctx, id, status, message, {});
}

std::optional<std::string> ConnectorPolling::Secret(const Context& ctx,
                                                    const registry::Connector& c) const {
  auto secret = cipher_.Decrypt(c.SecretEnc);
  if (!secret) {
    SetStatus(ctx, c.ID, registry::kStatusAuthFailed,
              "cannot decrypt secret (JWT secret changed?): " + secret.error().Message());
    return std::nullopt;
  }
  return std::move(*secret);
}

}  // namespace keldra::connectors::proxmox
