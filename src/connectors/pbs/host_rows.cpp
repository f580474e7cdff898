/*
 * Carries one report through lookup, identity check, write and read-back. UpsertHost finds the
 * existing row, lets FreezeIdentity replace the report, has ReconcilePending park or clear the
 * differences, then writes through raft in a cluster or straight to the database otherwise. Two
 * maps, upsert_state_ and pending_fp_, remember what was last submitted and last reconciled. Both
 * are guarded by mu_, which is released before any database or raft call.
 */
#include "cluster/hosts/identity.h"
#include "connectors/pbs/poller.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/db/database.h"

// How a backup server becomes one host row and stays one: found again by its identity key, its
// settled identity held back for an administrator, and replicated writes throttled.
namespace keldra::connectors::pbs {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;
using cluster::hosts::HostPendingChange;
using cluster::hosts::PendingFieldChange;

constexpr std::string_view kSource = "pbs";
constexpr std::chrono::seconds kSubmitEvery{600};

// The throttle's check and its reset both use this key; they must agree, or a reset would miss its
// entry.
std::string RowKey(const ConnectorHostInfo& r) {
  return r.ExternalID.empty() ? r.MacAddress : r.ExternalID;
}

}  // namespace

std::array<std::uint8_t, 32> HostFingerprint(const ConnectorHostInfo& r) {
  std::string joined;
  for (const std::string* part :
       {&r.Name, &r.MacAddress, &r.IPv4, &r.Platform, &r.PlatformVersion, &r.KernelVersion}) {
    // The zero byte keeps neighbouring fields apart: "ab" + "c" and "a" + "bc" would otherwise
    // hash alike.
    joined += *part;
    joined += '\0';
  }
  joined += std::to_string(r.BootTime);
  for (const std::string* part : {&r.ExternalID, &r.GuestStatus, &r.HostType, &r.ParentMAC}) {
    joined += '\0';
    joined += *part;
  }
  return crypto::Sha256(joined);
}

// Returns the row as stored, with its id, or nothing if a lookup, the write or the read-back
// failed.
std::optional<Host> Poller::UpsertHost(const Context& ctx, ConnectorHostInfo report) {
  if (ctx.Done()) return std::nullopt;
  std::optional<Host> existing;
  // The external id is tried first and the MAC address second; an empty key is skipped.
  for (bool by_external : {true, false}) {
    const std::string& key = by_external ? report.ExternalID : report.MacAddress;
    if (key.empty()) continue;
    auto row = by_external ? deps_.hosts.GetHostByExternalID(ctx, key)
                           : deps_.hosts.GetHostByMacAddress(ctx, key);
    if (row) {
      existing = std::move(*row);
      break;
    }
    // Only "not found" may lead on to the next key or to a new host. After any other error an
    // existing row might be taken for missing, and its settled identity would go unchecked.
    if (!row.error().Is(db::kErrRecordNotFound)) {
      deps_.logger.Warn("pbs: host lookup failed, skipping the write this cycle",
                        {{"host", report.Name}, {"error", row.error()}});
      return std::nullopt;
    }
  }
  const Host* row = existing ? &*existing : nullptr;
  auto frozen = cluster::hosts::FreezeIdentity(row, clock_.Now(), report);
  // From here on the report holds the frozen values, so the write and the throttle hash both use
  // them.
  report = std::move(frozen.Info);
  if (row != nullptr) {
    ReconcilePending(ctx, *row, report.ExternalID, frozen.Changes);
    // Settled before the throttle check because the boot time is part of HostFingerprint, where a
    // changed value causes a new submit.
    report.BootTime = cluster::hosts::ApplyBootTime(row->BootTime, report.BootTime);
  }

  bool submitted = false;
  if (ClusterOn()) {
    // A row missing on a caught-up node is submitted again at once, without waiting out the
    // throttle. While the node is still catching up, the row may merely not have arrived yet, so
    // the throttle stays.
    if (row == nullptr && (!deps_.caught_up || deps_.caught_up())) ResetUpsertThrottle(report);
    if (ShouldSubmitHostUpsert(clock_.Now(), report)) {
      if (auto st = deps_.raft->SubmitConnectorHostUpsert(ctx, report); !st) {
        deps_.logger.Warn("pbs: replicate host upsert",
                          {{"host", report.Name}, {"error", st.error()}});
        // ShouldSubmitHostUpsert has already noted this submit. Undoing that lets the next cycle
        // retry instead of waiting up to 600 seconds.
        ResetUpsertThrottle(report);
        return std::nullopt;
      }
      submitted = true;
    }
  } else if (auto st = deps_.hosts.UpsertConnectorHost(ctx, report); !st) {
    deps_.logger.Warn("pbs: upsert host", {{"host", report.Name}, {"error", st.error()}});
    return std::nullopt;
  }

  auto back = deps_.hosts.GetHostByExternalID(ctx, report.ExternalID);
  if (!back && back.error().Is(db::kErrRecordNotFound)) {
    back = deps_.hosts.GetHostByMacAddress(ctx, report.MacAddress);
  }
  if (!back) return std::nullopt;
  // A throttled cycle replicates nothing, so a live host's last-seen time is moved on here. A
  // failure is only logged and the row is still returned.
  if (!submitted && cluster::hosts::IsAliveGuestStatus(report.GuestStatus)) {
    if (auto st = deps_.hosts.UpdateLastSeen(ctx, back->ID); !st) {
      deps_.logger.Debug("pbs: bump last_seen", {{"host", report.Name}, {"error", st.error()}});
    }
  }
  return std::move(*back);
}

void Poller::ReconcilePending(const Context& ctx, const Host& row, const std::string& external_id,
                              const std::vector<PendingFieldChange>& changes) {
  // The id of a pending change is derived from the MAC address, so a row without one cannot have
  // any.
  if (row.MacAddress.empty()) return;
  std::string fp = changes.empty() ? "" : cluster::hosts::PendingChangesFingerprint(changes);
  std::string key = external_id.empty() ? row.MacAddress : external_id;
  std::string id = cluster::hosts::PendingChangeID(row.MacAddress, kSource);
  {
    std::lock_guard lock(mu_);
    // Unchanged since the last pass, so the database is left alone. With no entry yet even an
    // empty fingerprint goes on, which clears a change parked earlier that no longer applies.
    if (auto it = pending_fp_.find(key); it != pending_fp_.end() && it->second == fp) return;
  }
  if (!fp.empty()) {
    auto parked = deps_.hosts.GetPendingChange(ctx, id);
    // A change already parked with the same fingerprint is not written again.
    if (!parked || parked->Fingerprint != fp) {
      std::string encoded = cluster::hosts::EncodeFieldChanges(changes);
      HostPendingChange change{.ChangeID = id,
                               .HostMAC = strings::ToLower(row.MacAddress),
                               .HostName = row.Name,
                               .Source = std::string(kSource),
                               .Changes = encoded,
                               .Fingerprint = fp,
                               .Status = std::string(cluster::hosts::kPendingStatusPending)};
      deps_.logger.Info("pbs: parking identity change for admin approval",
                        {{"host", row.Name}, {"change_id", id}, {"changes", encoded}});
      if (ClusterOn()) {
        if (auto st = deps_.raft->SubmitHostPendingUpsert(ctx, change); !st) {
          deps_.logger.Warn("pbs: replicate pending change",
                            {{"host", row.Name}, {"error", st.error()}});
          // Returns before the fingerprint is remembered, so the next cycle tries again.
          return;
        }
      } else if (auto st = deps_.hosts.UpsertPendingChange(ctx, change); !st) {
        deps_.logger.Warn("pbs: park pending change", {{"host", row.Name}, {"error", st.error()}});
        return;
      }
    }
  } else if (deps_.hosts.GetPendingChange(ctx, id)) {
    SubmitPendingDelete(ctx, id);
  }
  std::lock_guard lock(mu_);
  pending_fp_[key] = fp;
}

void Poller::SubmitPendingDelete(const Context& ctx, const std::string& change_id) {
  if (ClusterOn()) {
    if (auto st = deps_.raft->SubmitHostPendingDelete(ctx, change_id); !st) {
      deps_.logger.Warn("pbs: replicate pending change delete",
                        {{"change_id", change_id}, {"error", st.error()}});
    }
  } else if (auto st = deps_.hosts.DeletePendingChange(ctx, change_id); !st) {
    deps_.logger.Warn("pbs: delete pending change",
                      {{"change_id", change_id}, {"error", st.error()}});
  }
}

// Decides and records under one lock, so two callers cannot both pass for the same report. With an
// unchanged hash, a submit at second 0 blocks one at 599 and allows one at 600; a changed hash
// passes at once.
bool Poller::ShouldSubmitHostUpsert(Clock::TimePoint now, const ConnectorHostInfo& report) {
  std::string key = RowKey(report);
  auto hash = HostFingerprint(report);
  std::lock_guard lock(mu_);
  auto it = upsert_state_.find(key);
  if (it != upsert_state_.end() && it->second.hash == hash &&
      now - it->second.last_submit < kSubmitEvery) {
    return false;
  }
  upsert_state_[key] = {hash, now};
  return true;
}

void Poller::ResetUpsertThrottle(const ConnectorHostInfo& report) {
  std::lock_guard lock(mu_);
  // With the entry gone, the next check for this host finds nothing to compare with and allows the
  // submit.
  upsert_state_.erase(RowKey(report));
}

}  // namespace keldra::connectors::pbs
