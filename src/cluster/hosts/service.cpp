/*
 * Registers this machine, serves the host listing and carries out removals and decisions on
 * pending changes. Registration collects the identity, writes the local row and only then offers
 * the identity to the cluster, through a throttle whose state upsert_mu_ guards. Removals,
 * approvals and rejections read the repository first to check the request. They then go to the
 * replicator when the cluster layer is on, or straight to the repository when it is off. Listings
 * add facts from the optional sources to the rows in memory and store nothing.
 */
#include "cluster/hosts/service.h"

#include <map>

#include "cluster/raft/leader_unpublished.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"

namespace keldra::cluster::hosts {

using namespace std::chrono_literals;

namespace {

// An unchanged identity is replicated again only this often.
constexpr auto kResubmitPeriod = 600s;
// From the third failed submission on, wait this long after the latest failure.
constexpr auto kFailureBackoff = 60s;
// Compared with "greater than": failures one and two are retried at the next registration, and the
// third starts the wait.
constexpr int kFailuresBeforeBackoff = 2;
constexpr auto kCollectTimeout = 15s;

}  // namespace

// The parts are joined in a fixed order, with the boot time as decimal text. A HostInfo field
// missing from this list could change without causing an early submission.
std::array<std::uint8_t, 32> HostInfoFingerprint(const HostInfo& info) {
  const std::string boot = std::to_string(info.BootTime);
  const std::string_view parts[] = {info.OriginCluster,
                                    info.Name,
                                    info.MacAddress,
                                    info.IPv4,
                                    info.OS,
                                    info.Platform,
                                    info.PlatformFamily,
                                    info.PlatformVersion,
                                    info.KernelVersion,
                                    info.VirtualizationSystem,
                                    info.VirtualizationRole,
                                    info.HostID,
                                    info.HardwareUUID,
                                    boot};
  std::string joined;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    // Without a separator the name "ab" with MAC "c" and the name "a" with MAC "bc" would both
    // join to "abc" and share a hash.
    if (i > 0) joined.push_back('\0');
    joined.append(parts[i]);
  }
  return crypto::Sha256(joined);
}

// The repository and the clock are held by reference, and the replicator, statics and alerts as
// plain pointers, so they must outlive the service.
HostService::HostService(log::Logger logger, Repository& repo, ServiceOptions options)
    : logger_(std::move(logger)),
      repo_(repo),
      collect_(std::move(options.collect)),
      clock_(options.clock ? *options.clock : SystemClock()),
      settings_(std::move(options.settings)),
      raft_(options.raft),
      statics_(options.statics),
      alerts_(options.alerts) {
  if (!collect_) {
    own_collector_ = std::make_unique<HostCollector>(
        logger_, CollectorOptions{.settings = settings_, .view = options.view});
    // The lambda keeps a plain pointer to the collector. It stays valid because own_collector_
    // holds that object for as long as the service lives.
    collect_ = [c = own_collector_.get()](const Context& ctx) { return c->CollectHostInfo(ctx); };
  }
}

// Decides and records in one step under the lock, so two registrations at once cannot both submit
// the same identity. A true answer therefore obliges the caller to submit and to report the
// outcome through NoteUpsertFailure or NoteUpsertSuccess.
bool HostService::ShouldSubmitUpsert(Clock::TimePoint now, const HostInfo& info) {
  auto fingerprint = HostInfoFingerprint(info);
  std::lock_guard lock(upsert_mu_);
  // The back-off is tested before the fingerprint, so even a changed identity waits. At exactly
  // next_upsert_retry_ the submission goes through.
  if (upsert_failures_ > kFailuresBeforeBackoff && now < next_upsert_retry_) return false;
  bool changed = !have_upserted_ || fingerprint != last_upsert_hash_;
  // With the last submission at 60 s, an unchanged identity is held at 630 s (570 s later) and
  // passes at 660 s (600 s later).
  if (!changed && now - last_upsert_submit_ < kResubmitPeriod) return false;
  last_upsert_hash_ = fingerprint;
  last_upsert_submit_ = now;
  have_upserted_ = true;
  return true;
}

// Undoes what ShouldSubmitUpsert recorded in advance. The count is not reset when a wait ends, so
// another failure after it starts a new full wait at once.
void HostService::NoteUpsertFailure(Clock::TimePoint at) {
  std::lock_guard lock(upsert_mu_);
  ++upsert_failures_;
  next_upsert_retry_ = at + kFailureBackoff;
  // The next registration counts as changed, so it submits again.
  have_upserted_ = false;
}

void HostService::NoteUpsertSuccess() {
  std::lock_guard lock(upsert_mu_);
  upsert_failures_ = 0;
  next_upsert_retry_ = {};
}

Result<Host> HostService::RegisterOrUpdateCurrentHost(const Context& ctx) {
  logger_.Debug("Registering or updating local collector host", {{"host_id", kLocalHostID}});
  // The collection gets its own time, apart from the caller's limit and cancellation.
  auto [collect_ctx, cancel] = WithTimeout(Context::Background(), kCollectTimeout);
  auto info = collect_(collect_ctx);
  if (!info) {
    logger_.Error("Failed to collect host information", {{"error", info.error()}});
    return Fail(info.error());
  }
  // The local row is written first and under the caller's own context. A failure here ends the
  // registration before anything reaches the cluster.
  auto stored = repo_.UpsertLocalHost(ctx, *info);
  if (!stored) {
    logger_.Error("Failed to upsert local host record", {{"error", stored.error()}});
    return Fail(stored.error());
  }
  // ClusterOn comes first because ShouldSubmitUpsert changes the throttle state. In the other
  // order, a registration with the cluster off would count as submitted and hold back the first
  // real one.
  if (ClusterOn() && ShouldSubmitUpsert(clock_.Now(), *info)) {
    if (auto submitted = raft_->SubmitHostUpsert(ctx, *info); !submitted) {
      // A node that has just joined learns the leader's address a moment later: tried again.
      if (submitted.error().Is(raft::kErrLeaderUnpublished)) {
        logger_.Info("Raft host upsert waits for the leader's address (tried again)",
                     {{"error", submitted.error()}});
      } else {
        logger_.Warn("Raft host upsert failed", {{"error", submitted.error()}});
      }
      // The clock is read again so that the wait runs from the failure, not from the start of a
      // submission that may have taken a while. The error is only logged: the caller still gets
      // the stored row.
      NoteUpsertFailure(clock_.Now());
    } else {
      NoteUpsertSuccess();
    }
  }
  logger_.Debug("Local host registered/updated",
                {{"host_id", stored->ID}, {"name", stored->Name}, {"mac", stored->MacAddress}});
  return stored;
}

Result<Host> HostService::RegisterCurrentHostAnew(const Context& ctx) {
  {
    // The block releases the mutex before the call below, which locks it again in
    // ShouldSubmitUpsert. A std::mutex must not be locked twice by one thread.
    std::lock_guard lock(upsert_mu_);
    have_upserted_ = false;
    upsert_failures_ = 0;
    next_upsert_retry_ = {};
  }
  return RegisterOrUpdateCurrentHost(ctx);
}

// Changes only the Host passed in. A source that is null leaves its fields as the repository
// returned them.
void HostService::Enrich(const Context& ctx, Host& host) {
  if (alerts_ != nullptr) host.NodeAlert = alerts_->NodeAlert(host.ID);
  if (statics_ != nullptr) {
    auto s = statics_->HostStatics(ctx, host.ID);
    host.CPUModel = s.CPUModel;
    host.CPUCores = s.CPUCores;
    host.MemoryTotal = s.MemoryTotal;
    host.DiskTotal = s.DiskTotal;
  }
}

Result<std::vector<Host>> HostService::GetAllHosts(const Context& ctx) {
  logger_.Debug("Getting all hosts");
  auto hosts = repo_.GetAllHosts(ctx);
  if (!hosts) {
    logger_.Error("Failed to get all hosts", {{"error", hosts.error()}});
    return Fail(hosts.error());
  }
  std::string display =
      settings_ ? std::string(strings::Trim(settings_().hostname)) : std::string();
  // Parents are known by MAC, so the whole list is indexed before any row is resolved and a guest
  // may come before its parent. Keys are lower case, and of two rows with one MAC the first keeps
  // the entry.
  std::map<std::string, HostID> by_mac;
  for (const Host& h : *hosts) {
    if (!h.MacAddress.empty()) by_mac.emplace(strings::ToLower(h.MacAddress), h.ID);
  }
  for (Host& h : *hosts) {
    if (h.ID == kLocalHostID && !display.empty()) h.DisplayName = display;
    if (!h.ParentMAC.empty()) {
      auto it = by_mac.find(strings::ToLower(h.ParentMAC));
      // A parent that is not in the list gives 0, which stands for no parent.
      h.ParentID = it == by_mac.end() ? 0 : it->second;
    }
    Enrich(ctx, h);
  }
  logger_.Debug("All hosts retrieved successfully", {{"count", hosts->size()}});
  return hosts;
}

Result<Host> HostService::GetCurrentHost(const Context& ctx) {
  auto host = repo_.GetHostByID(ctx, kLocalHostID);
  if (!host) return host;
  Enrich(ctx, *host);
  return host;
}

Result<HostID> HostService::CurrentHostID(const Context& ctx) {
  auto host = repo_.GetHostByID(ctx, kLocalHostID);
  if (!host) return Fail(std::move(host.error()));
  return host->ID;
}

// Runs under the caller's context, without the separate time limit that registration sets, and
// stores nothing.
Result<HostInfo> HostService::GetCurrentHostInfo(const Context& ctx) { return collect_(ctx); }

Result<Host> HostService::GetHostByID(const Context& ctx, HostID host_id) {
  logger_.Debug("Getting host by ID", {{"host_id", host_id}});
  auto host = repo_.GetHostByID(ctx, host_id);
  if (!host) {
    logger_.Error("Failed to get host by ID", {{"error", host.error()}, {"host_id", host_id}});
  }
  return host;
}

Result<Host> HostService::GetHostByMacAddress(const Context& ctx, std::string_view mac) {
  logger_.Debug("Getting host by MAC address", {{"mac_address", mac}});
  auto host = repo_.GetHostByMacAddress(ctx, mac);
  if (!host) {
    logger_.Error("Failed to get host by MAC address",
                  {{"error", host.error()}, {"mac_address", mac}});
    return host;
  }
  logger_.Debug("Host retrieved successfully", {{"host_id", host->ID}, {"name", host->Name}});
  return host;
}

Result<std::vector<HostPendingChange>> HostService::ListPendingChanges(const Context& ctx) {
  return repo_.ListPendingChanges(ctx);
}

Status HostService::RemoveHost(const Context& ctx, HostID host_id) {
  // Refused before any lookup, so the answer is the same whether or not the row exists yet.
  if (host_id == kLocalHostID) return Fail(kErrCannotRemoveSelf);
  auto host = repo_.GetHostByID(ctx, host_id);
  if (!host) {
    logger_.Error("Failed to load host for removal",
                  {{"error", host.error()}, {"host_id", host_id}});
    return Fail(host.error());
  }
  if (ClusterOn()) {
    // The cluster delete names its host by MAC, because kLocalHostID stands for a different
    // machine on each node. A row without a MAC can only be removed while the cluster layer is
    // off.
    if (host->MacAddress.empty()) {
      return Failf("host {} ({}) has no MAC address; cannot remove cluster-wide", host_id,
                   Quoted(host->Name));
    }
    logger_.Info("Removing host cluster-wide",
                 {{"host_id", host_id}, {"name", host->Name}, {"mac", host->MacAddress}});
    // Success here means the submission was accepted. This method leaves the local row in place.
    return raft_->SubmitHostDelete(ctx, host->MacAddress);
  }
  logger_.Info("Removing host locally", {{"host_id", host_id}, {"name", host->Name}});
  return repo_.DeleteHostCascade(ctx, host_id);
}

// Looks for a MAC conflict before anything is submitted or applied, so the operator gets an error
// that names the current holder.
Status HostService::ApprovePendingChange(const Context& ctx, std::string_view change_id) {
  auto change = repo_.GetPendingChange(ctx, change_id);
  if (!change) return Fail(change.error());
  auto changed = repo_.GetHostByMacAddress(ctx, change->HostMAC);
  // If the host to be changed is not found, or the change has no decoded fields, the conflict
  // check is skipped and the change goes on.
  if (changed && change->FieldChanges) {
    for (const PendingFieldChange& fc : *change->FieldChanges) {
      if (fc.Field != "mac_address" || fc.New.empty()) continue;
      std::string wanted = strings::ToLower(fc.New);
      auto holder = repo_.GetHostByMacAddress(ctx, wanted);
      // A host that already holds the wanted MAC is no conflict, for example when only the letter
      // case differs.
      if (holder && holder->ID != changed->ID) {
        return Fail(MACConflictError{wanted, holder->ID, holder->Name}.ToError());
      }
    }
  }
  if (ClusterOn()) {
    logger_.Info("Approving host pending change cluster-wide", {{"change_id", change_id}});
    return raft_->SubmitHostPendingApply(ctx, change_id);
  }
  logger_.Info("Approving host pending change locally", {{"change_id", change_id}});
  return repo_.ApplyPendingChange(ctx, change_id);
}

Status HostService::RejectPendingChange(const Context& ctx, std::string_view change_id) {
  auto change = repo_.GetPendingChange(ctx, change_id);
  if (!change) return Fail(change.error());
  // A rejected change is kept and stored again with its new status, not deleted. The status it had
  // before is not looked at.
  change->Status = "rejected";
  if (ClusterOn()) {
    logger_.Info("Rejecting host pending change cluster-wide", {{"change_id", change_id}});
    return raft_->SubmitHostPendingUpsert(ctx, *change);
  }
  logger_.Info("Rejecting host pending change locally", {{"change_id", change_id}});
  return repo_.UpsertPendingChange(ctx, *change);
}

}  // namespace keldra::cluster::hosts
