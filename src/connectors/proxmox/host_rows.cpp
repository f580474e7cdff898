#include <cstring>

#include "cluster/hosts/identity.h"
#include "connectors/proxmox/poller.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/db/database.h"

// How a machine that the hypervisor reports becomes a host row, and stays one row: found again
// by its external id or MAC, its settled identity held back for an administrator, replicated
// writes throttled, and redundant rows removed.
namespace keldra::connectors::proxmox {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;
using cluster::hosts::HostPendingChange;
using cluster::hosts::PendingFieldChange;

constexpr std::string_view kSource = "proxmox";
constexpr std::chrono::seconds kSubmitEvery{600};

std::string RowKey(const ConnectorHostInfo& r) {
  return r.ExternalID.empty() ? r.MacAddress : r.ExternalID;
}

}  // namespace

std::array<std::uint8_t, 32> ConnectorHostFingerprint(const ConnectorHostInfo& r) {
  std::string joined;
  for (const std::string* part : {&r.Name, &r.MacAddress, &r.IPv4, &r.OS, &r.Platform,
                                  &r.PlatformFamily, &r.PlatformVersion, &r.KernelVersion}) {
    joined += *part;
    joined += '\0';
  }
  joined += std::to_string(r.BootTime);
  for (const std::string* part : {&r.HostType, &r.ParentMAC, &r.ExternalID, &r.GuestStatus}) {
    joined += '\0';
    joined += *part;
  }
  return crypto::Sha256(joined);
}

Result<std::optional<Host>> Poller::ResolveExistingRow(const Context& ctx,
                                                       const ConnectorHostInfo& report) {
  for (bool by_external : {true, false}) {
    const std::string& key = by_external ? report.ExternalID : report.MacAddress;
    if (key.empty()) continue;
    auto row = by_external ? deps_.hosts.GetHostByExternalID(ctx, key)
                           : deps_.hosts.GetHostByMacAddress(ctx, key);
    if (row) return std::optional<Host>(std::move(*row));
    if (!row.error().Is(db::kErrRecordNotFound)) return Fail(row.error());
  }
  return std::optional<Host>();
}

std::optional<Host> Poller::UpsertHost(const Context& ctx, ConnectorHostInfo report) {
  if (ctx.Done()) return std::nullopt;
  auto existing = ResolveExistingRow(ctx, report);
  auto lookup_failed = [&](const Error& err) {
    deps_.logger.Warn("proxmox: host lookup failed, skipping the write this cycle",
                      {{"host", report.Name}, {"error", err}});
  };
  if (!existing) {
    lookup_failed(existing.error());
    return std::nullopt;
  }
  const Host* row = existing->has_value() ? &**existing : nullptr;
  auto frozen = cluster::hosts::FreezeIdentity(row, clock_.Now(), report);
  report = std::move(frozen.Info);
  std::vector<PendingFieldChange> changes = std::move(frozen.Changes);

  if (row != nullptr && strings::ToLower(report.MacAddress) != strings::ToLower(row->MacAddress)) {
    auto holder = deps_.hosts.GetHostByMacAddress(ctx, report.MacAddress);
    if (!holder && !holder.error().Is(db::kErrRecordNotFound)) {
      lookup_failed(holder.error());
      return std::nullopt;
    }
    if (holder && holder->ID != row->ID) {
      changes.push_back({.Field = "mac_address",
                         .Old = row->MacAddress,
                         .New = strings::ToLower(report.MacAddress)});
      report.MacAddress = row->MacAddress;
    }
  }
  if (row != nullptr) {
    if (strings::ToLower(report.MacAddress) == strings::ToLower(row->MacAddress)) {
      ReconcilePending(ctx, *row, report.ExternalID, changes);
    } else {
      WithdrawPending(ctx, *row, report.ExternalID);
    }
    report.BootTime = cluster::hosts::ApplyBootTime(row->BootTime, report.BootTime);
  }

  bool submitted = false;
  if (ClusterOn()) {
    if (row == nullptr && (!deps_.caught_up || deps_.caught_up())) ResetUpsertThrottle(report);
    if (ShouldSubmitHostUpsert(clock_.Now(), report)) {
      if (auto st = deps_.raft->SubmitConnectorHostUpsert(ctx, report); !st) {
        deps_.logger.Warn("proxmox: replicate host upsert",
                          {{"host", report.Name}, {"error", st.error()}});
        ResetUpsertThrottle(report);
        return std::nullopt;
      }
      submitted = true;
    }
  } else if (auto st = deps_.hosts.UpsertConnectorHost(ctx, report); !st) {
    deps_.logger.Warn("proxmox: upsert host", {{"host", report.Name}, {"error", st.error()}});
    return std::nullopt;
  }

  // Read back by the external id first: the registry may have stored the machine under another
  // MAC (a synthetic one when the reported MAC was taken), and reading by the reported MAC would
  // then hand back another machine's row.
  auto back = !report.ExternalID.empty() ? deps_.hosts.GetHostByExternalID(ctx, report.ExternalID)
                                         : deps_.hosts.GetHostByMacAddress(ctx, report.MacAddress);
  if (!back && back.error().Is(db::kErrRecordNotFound) && !report.ExternalID.empty()) {
    back = deps_.hosts.GetHostByMacAddress(ctx, report.MacAddress);
  }
  if (!back) {
    if (!back.error().Is(db::kErrRecordNotFound)) {
      deps_.logger.Warn("proxmox: resolve host after upsert",
                        {{"host", report.Name}, {"error", back.error()}});
    }
    return std::nullopt;
  }
  if (!submitted && cluster::hosts::IsAliveGuestStatus(report.GuestStatus)) {
    if (auto st = deps_.hosts.UpdateLastSeen(ctx, back->ID); !st) {
      deps_.logger.Debug("proxmox: bump last_seen", {{"host", report.Name}, {"error", st.error()}});
    }
  }
  return std::move(*back);
}

void Poller::ReconcilePending(const Context& ctx, const Host& row, const std::string& external_id,
                              const std::vector<PendingFieldChange>& changes) {
  if (row.MacAddress.empty()) return;
  std::string fp = changes.empty() ? "" : cluster::hosts::PendingChangesFingerprint(changes);
  std::string key = external_id.empty() ? row.MacAddress : external_id;
  std::string id = cluster::hosts::PendingChangeID(row.MacAddress, kSource);
  {
    std::optional<std::string> memo;
    {
      std::lock_guard lock(upsert_mu_);
      if (auto it = pending_fp_.find(key); it != pending_fp_.end()) memo = it->second;
    }
    if (memo && *memo == fp) {
      if (fp.empty()) return;
      auto parked = deps_.hosts.GetPendingChange(ctx, id);
      if (parked || !parked.error().Is(db::kErrRecordNotFound)) return;
    }
  }
  if (!fp.empty()) {
    auto parked = deps_.hosts.GetPendingChange(ctx, id);
    if (!parked || parked->Fingerprint != fp) {
      std::string encoded = cluster::hosts::EncodeFieldChanges(changes);
      HostPendingChange change{.ChangeID = id,
                               .HostMAC = strings::ToLower(row.MacAddress),
                               .HostName = row.Name,
                               .Source = std::string(kSource),
                               .Changes = encoded,
                               .Fingerprint = fp,
                               .Status = std::string(cluster::hosts::kPendingStatusPending)};
      deps_.logger.Info("proxmox: parking identity change for admin approval",
                        {{"host", row.Name}, {"change_id", id}, {"changes", encoded}});
      if (ClusterOn()) {
        if (auto st = deps_.raft->SubmitHostPendingUpsert(ctx, change); !st) {
          deps_.logger.Warn("proxmox: replicate pending change",
                            {{"host", row.Name}, {"error", st.error()}});
          return;
        }
      } else if (auto st = deps_.hosts.UpsertPendingChange(ctx, change); !st) {
        deps_.logger.Warn("proxmox: park pending change",
                          {{"host", row.Name}, {"error", st.error()}});
        return;
      }
    }
  } else if (deps_.hosts.GetPendingChange(ctx, id)) {
    SubmitPendingDelete(ctx, id);
  }
  std::lock_guard lock(upsert_mu_);
  pending_fp_[key] = fp;
}

void Poller::WithdrawPending(const Context& ctx, const Host& row, const std::string& external_id) {
  std::string id = cluster::hosts::PendingChangeID(row.MacAddress, kSource);
  if (deps_.hosts.GetPendingChange(ctx, id)) SubmitPendingDelete(ctx, id);
  std::lock_guard lock(upsert_mu_);
  pending_fp_.erase(external_id.empty() ? row.MacAddress : external_id);
}

void Poller::SubmitPendingDelete(const Context& ctx, const std::string& change_id) {
  if (ClusterOn()) {
    if (auto st = deps_.raft->SubmitHostPendingDelete(ctx, change_id); !st) {
      deps_.logger.Warn("proxmox: replicate pending change delete",
                        {{"change_id", change_id}, {"error", st.error()}});
    }
  } else if (auto st = deps_.hosts.DeletePendingChange(ctx, change_id); !st) {
    deps_.logger.Warn("proxmox: delete pending change",
                      {{"change_id", change_id}, {"error", st.error()}});
  }
}

bool Poller::ShouldSubmitHostUpsert(Clock::TimePoint now, const ConnectorHostInfo& report) {
  std::string key = RowKey(report);
  auto hash = ConnectorHostFingerprint(report);
  std::lock_guard lock(upsert_mu_);
  auto it = upsert_state_.find(key);
  if (it != upsert_state_.end() && it->second.hash == hash &&
      now - it->second.last_submit < kSubmitEvery) {
    return false;
  }
  upsert_state_[key] = {hash, now};
  return true;
}

void Poller::ResetUpsertThrottle(const ConnectorHostInfo& report) {
  std::lock_guard lock(upsert_mu_);
  upsert_state_.erase(RowKey(report));
}

void Poller::RemoveHost(const Context& ctx, const Host& row) {
  // This server's own row leaves only with the server.
  if (row.ID == cluster::hosts::kLocalHostID) return;
  deps_.logger.Info("proxmox: removing redundant connector host row",
                    {{"host_id", row.ID}, {"name", row.Name}});
  if (ClusterOn()) {
    if (auto st = deps_.raft->SubmitHostDelete(ctx, row.MacAddress); !st) {
      deps_.logger.Warn("proxmox: replicate host delete",
                        {{"host", row.Name}, {"error", st.error()}});
    }
  } else if (auto st = deps_.hosts.DeleteHostCascade(ctx, row.ID); !st) {
    deps_.logger.Warn("proxmox: delete host", {{"host", row.Name}, {"error", st.error()}});
  }
}

}  // namespace keldra::connectors::proxmox
