/*
 * Turns a machine's report into a stored host row and returns that row. Upsert finds the existing
 * row, holds back identity differences, writes the report, then reads the row back. The write goes
 * through the replicator when the cluster layer is on and straight to the repository otherwise.
 * Differences held back are parked as a pending change, which ReconcilePending and WithdrawPending
 * keep in step with the latest report. Two maps under one mutex carry state between calls: when a
 * report was last submitted, and which parked change was last settled for a key.
 */
#include "connectors/proxmox/host_rows.h"

#include "cluster/hosts/identity.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/db/database.h"

namespace keldra::connectors::proxmox {

namespace {

using cluster::hosts::ConnectorHostInfo;
using cluster::hosts::Host;
using cluster::hosts::HostPendingChange;
using cluster::hosts::PendingFieldChange;

// An unchanged report is submitted again once this much time has passed: at 599 s it is still held
// back, at 600 s it goes out.
constexpr std::chrono::seconds kSubmitEvery{600};

std::string RowKey(const ConnectorHostInfo& r) {
  return r.ExternalID.empty() ? r.MacAddress : r.ExternalID;
}

}  // namespace

// The zero byte between parts keeps neighbouring fields apart: "ab" then "c" hashes differently
// from "a" then "bc". A field left out here could change without lifting the throttle before its
// interval ends.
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

// Apart from the options, the arguments are kept by reference or pointer and must outlive this
// object. That includes the std::function itself: passing a lambda directly would bind caught_up_
// to a temporary that is gone after construction. The function may be empty, which Upsert checks.
HostRows::HostRows(HostRowsOptions opts, const log::Logger& logger,
                   cluster::hosts::Repository& hosts, HostReplicator* raft,
                   const std::function<bool()>& caught_up, const Clock& clock)
    : opts_(opts),
      logger_(logger),
      hosts_(hosts),
      raft_(raft),
      caught_up_(caught_up),
      clock_(clock) {}

bool HostRows::ClusterOn() const { return raft_ != nullptr && raft_->Enabled(); }

std::string HostRows::Msg(std::string_view what) const {
  return std::string(opts_.source) + ": " + std::string(what);
}

// Tries the external id before the MAC and skips an empty key. Success with no value means neither
// key has a row. A lookup error other than not-found is returned as a failure, because treating it
// as "no row" would make a known machine look new to Upsert.
Result<std::optional<Host>> HostRows::ResolveExistingRow(const Context& ctx,
                                                         const ConnectorHostInfo& report) {
  for (bool by_external : {true, false}) {
    const std::string& key = by_external ? report.ExternalID : report.MacAddress;
    if (key.empty()) continue;
    auto row =
        by_external ? hosts_.GetHostByExternalID(ctx, key) : hosts_.GetHostByMacAddress(ctx, key);
    if (row) return std::optional<Host>(std::move(*row));
    if (!row.error().Is(db::kErrRecordNotFound)) return Fail(row.error());
  }
  return std::optional<Host>();
}

// The order matters: the identity is frozen and the MAC settled before the write, so the throttle
// hashes the report as it will be submitted, not as it came in.
std::optional<Host> HostRows::Upsert(const Context& ctx, ConnectorHostInfo report) {
  if (ctx.Done()) return std::nullopt;
  auto existing = ResolveExistingRow(ctx, report);
  auto lookup_failed = [&](const Error& err) {
    logger_.Warn(Msg("host lookup failed, skipping the write this cycle"),
                 {{"host", report.Name}, {"error", err}});
  };
  if (!existing) {
    lookup_failed(existing.error());
    return std::nullopt;
  }
  // Points into `existing`, so it shows the row as it was before the write, and is null for a
  // machine with no row yet.
  const Host* row = existing->has_value() ? &**existing : nullptr;
  auto frozen = cluster::hosts::FreezeIdentity(row, clock_.Now(), report);
  report = std::move(frozen.Info);
  std::vector<PendingFieldChange> changes = std::move(frozen.Changes);

  // Compared in lower case, so a difference in letter case alone is not a move. If row A holds
  // aa:.. and the report says bb:.., which row B holds, the move is added to the changes and the
  // report goes back to aa:... If no row holds bb:.., the report keeps it.
  if (opts_.mac_moves && row != nullptr &&
      strings::ToLower(report.MacAddress) != strings::ToLower(row->MacAddress)) {
    auto holder = hosts_.GetHostByMacAddress(ctx, report.MacAddress);
    // Without a clear answer on who holds the MAC, writing could claim another machine's address,
    // so this cycle is skipped.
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
    // A MAC put back above compares equal here, so its change is parked. With mac_moves on, a MAC
    // that still differs is free to move, and what was parked under the old one is withdrawn.
    if (!opts_.mac_moves ||
        strings::ToLower(report.MacAddress) == strings::ToLower(row->MacAddress)) {
      ReconcilePending(ctx, *row, report.ExternalID, changes);
    } else {
      WithdrawPending(ctx, *row, report.ExternalID);
    }
    report.BootTime = cluster::hosts::ApplyBootTime(row->BootTime, report.BootTime);
  }

  bool submitted = false;
  if (ClusterOn()) {
    // A machine without a row should not wait out the interval because of an earlier submit, so
    // its throttle entry is dropped. While caught_up_ returns false the entry stays, and a missing
    // row does not cause a submit on every call.
    if (row == nullptr && (!caught_up_ || caught_up_())) ResetUpsertThrottle(report);
    if (ShouldSubmitHostUpsert(clock_.Now(), report)) {
      if (auto st = raft_->SubmitConnectorHostUpsert(ctx, report); !st) {
        logger_.Warn(Msg("replicate host upsert"), {{"host", report.Name}, {"error", st.error()}});
        // ShouldSubmitHostUpsert has already recorded this submit. Dropping the record lets the
        // next call try again at once.
        ResetUpsertThrottle(report);
        return std::nullopt;
      }
      submitted = true;
    }
  } else if (auto st = hosts_.UpsertConnectorHost(ctx, report); !st) {
    logger_.Warn(Msg("upsert host"), {{"host", report.Name}, {"error", st.error()}});
    return std::nullopt;
  }

  // Read back by the external id first: the registry may have stored the machine under another
  // MAC (a synthetic one when the reported MAC was taken), and reading by the reported MAC would
  // then hand back another machine's row.
  auto back = !report.ExternalID.empty() ? hosts_.GetHostByExternalID(ctx, report.ExternalID)
                                         : hosts_.GetHostByMacAddress(ctx, report.MacAddress);
  if (!back && back.error().Is(db::kErrRecordNotFound) && !report.ExternalID.empty()) {
    back = hosts_.GetHostByMacAddress(ctx, report.MacAddress);
  }
  if (!back) {
    if (opts_.log_read_back && !back.error().Is(db::kErrRecordNotFound)) {
      logger_.Warn(Msg("resolve host after upsert"),
                   {{"host", report.Name}, {"error", back.error()}});
    }
    return std::nullopt;
  }
  // Covers a cluster report that was throttled as well as a direct write, since `submitted` is set
  // only after a replicated submit.
  if (!submitted && cluster::hosts::IsAliveGuestStatus(report.GuestStatus)) {
    if (auto st = hosts_.UpdateLastSeen(ctx, back->ID); !st) {
      logger_.Debug(Msg("bump last_seen"), {{"host", report.Name}, {"error", st.error()}});
    }
  }
  return std::move(*back);
}

// Compares the fingerprint of the current changes with the one last settled for this key and
// touches the repository only if they differ, or if a vanished change has to be parked again. An
// empty list means that a change still parked is to be deleted.
void HostRows::ReconcilePending(const Context& ctx, const Host& row, const std::string& external_id,
                                const std::vector<PendingFieldChange>& changes) {
  if (row.MacAddress.empty()) return;
  std::string fp = changes.empty() ? "" : cluster::hosts::PendingChangesFingerprint(changes);
  std::string key = external_id.empty() ? row.MacAddress : external_id;
  std::string id = cluster::hosts::PendingChangeID(row.MacAddress, opts_.source);
  {
    // The remembered value is copied out so that the lock is released before the repository is
    // called.
    std::optional<std::string> memo;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_fp_.find(key); it != pending_fp_.end()) memo = it->second;
    }
    if (memo && *memo == fp) {
      if (fp.empty() || !opts_.repark_vanished) return;
      auto parked = hosts_.GetPendingChange(ctx, id);
      // Only a definite not-found counts as vanished. A failed read leaves things as they are
      // until a later call.
      if (parked || !parked.error().Is(db::kErrRecordNotFound)) return;
    }
  }
  if (!fp.empty()) {
    auto parked = hosts_.GetPendingChange(ctx, id);
    // A change already parked with the same fingerprint is left alone, for example when the memory
    // is empty after a restart.
    if (!parked || parked->Fingerprint != fp) {
      std::string encoded = cluster::hosts::EncodeFieldChanges(changes);
      HostPendingChange change{.ChangeID = id,
                               .HostMAC = strings::ToLower(row.MacAddress),
                               .HostName = row.Name,
                               .Source = std::string(opts_.source),
                               .Changes = encoded,
                               .Fingerprint = fp,
                               .Status = std::string(cluster::hosts::kPendingStatusPending)};
      logger_.Info(Msg("parking identity change for admin approval"),
                   {{"host", row.Name}, {"change_id", id}, {"changes", encoded}});
      if (ClusterOn()) {
        if (auto st = raft_->SubmitHostPendingUpsert(ctx, change); !st) {
          logger_.Warn(Msg("replicate pending change"),
                       {{"host", row.Name}, {"error", st.error()}});
          // Returning before the fingerprint is remembered makes the next call try to park the
          // change again.
          return;
        }
      } else if (auto st = hosts_.UpsertPendingChange(ctx, change); !st) {
        logger_.Warn(Msg("park pending change"), {{"host", row.Name}, {"error", st.error()}});
        return;
      }
    }
  } else if (hosts_.GetPendingChange(ctx, id)) {
    SubmitPendingDelete(ctx, id);
  }
  std::lock_guard lock(mu_);
  pending_fp_[key] = fp;
}

// The change id is built from the row's stored MAC, the one the change was parked under, not from
// the newly reported one. Erasing the memory makes the next ReconcilePending check the repository
// again.
void HostRows::WithdrawPending(const Context& ctx, const Host& row,
                               const std::string& external_id) {
  std::string id = cluster::hosts::PendingChangeID(row.MacAddress, opts_.source);
  if (hosts_.GetPendingChange(ctx, id)) SubmitPendingDelete(ctx, id);
  std::lock_guard lock(mu_);
  pending_fp_.erase(external_id.empty() ? row.MacAddress : external_id);
}

void HostRows::SubmitPendingDelete(const Context& ctx, const std::string& change_id) {
  if (ClusterOn()) {
    if (auto st = raft_->SubmitHostPendingDelete(ctx, change_id); !st) {
      logger_.Warn(Msg("replicate pending change delete"),
                   {{"change_id", change_id}, {"error", st.error()}});
    }
  } else if (auto st = hosts_.DeletePendingChange(ctx, change_id); !st) {
    logger_.Warn(Msg("delete pending change"), {{"change_id", change_id}, {"error", st.error()}});
  }
}

// Checks and records under one lock, so two callers cannot both be let through for the same
// report. For one unchanged report, a call at 0 s returns true, at 300 s false and at 600 s true;
// a changed hash passes at once. A refused call does not move the recorded time.
bool HostRows::ShouldSubmitHostUpsert(Clock::TimePoint now, const ConnectorHostInfo& report) {
  std::string key = RowKey(report);
  auto hash = ConnectorHostFingerprint(report);
  std::lock_guard lock(mu_);
  auto it = upsert_state_.find(key);
  if (it != upsert_state_.end() && it->second.hash == hash &&
      now - it->second.last_submit < kSubmitEvery) {
    return false;
  }
  upsert_state_[key] = {hash, now};
  return true;
}

void HostRows::ResetUpsertThrottle(const ConnectorHostInfo& report) {
  std::lock_guard lock(mu_);
  upsert_state_.erase(RowKey(report));
}

// `keep` runs while mu_ is held, so it must not call back into a method of this object that locks
// it.
void HostRows::Keep(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(upsert_state_, [&](const auto& e) { return !keep(e.first); });
  std::erase_if(pending_fp_, [&](const auto& e) { return !keep(e.first); });
}

void HostRows::Remove(const Context& ctx, const Host& row) {
  // This server's own row leaves only with the server.
  if (row.ID == cluster::hosts::kLocalHostID) return;
  logger_.Info(Msg("removing redundant connector host row"),
               {{"host_id", row.ID}, {"name", row.Name}});
  // The replicated delete names the row by MAC, the direct one by row id. A failure is only
  // logged, so callers cannot tell whether the row is gone.
  if (ClusterOn()) {
    if (auto st = raft_->SubmitHostDelete(ctx, row.MacAddress); !st) {
      logger_.Warn(Msg("replicate host delete"), {{"host", row.Name}, {"error", st.error()}});
    }
  } else if (auto st = hosts_.DeleteHostCascade(ctx, row.ID); !st) {
    logger_.Warn(Msg("delete host"), {{"host", row.Name}, {"error", st.error()}});
  }
}

}  // namespace keldra::connectors::proxmox
