#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cluster/hosts/collector.h"
#include "cluster/hosts/entities.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/settings.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::cluster::hosts {

// The submits of the cluster layer that the registry uses; the replicator implements them.
class RaftReplicator {
 public:
  virtual ~RaftReplicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitHostDelete(const Context& ctx, std::string_view mac) = 0;
  virtual Status SubmitHostPendingApply(const Context& ctx, std::string_view change_id) = 0;
  virtual Status SubmitHostPendingUpsert(const Context& ctx, const HostPendingChange& change) = 0;
  virtual Status SubmitHostUpsert(const Context& ctx, const HostInfo& info) = 0;
};

// This node's own host cannot be removed; it leaves with the node.
inline const Sentinel kErrCannotRemoveSelf{"cannot remove this node's own host; use leave cluster"};

// The registry's entry point for the rest of the system.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status ApprovePendingChange(const Context& ctx, std::string_view change_id) = 0;
  virtual Result<std::vector<Host>> GetAllHosts(const Context& ctx) = 0;
  virtual Result<Host> GetCurrentHost(const Context& ctx) = 0;
  // The id of this machine's row, or the error GetCurrentHost would give, without the facts
  // GetCurrentHost reads from other stores to add to the row: all that a request about "this
  // machine" needs, on every poll of every dashboard.
  virtual Result<HostID> CurrentHostID(const Context& ctx) {
    auto host = GetCurrentHost(ctx);
    if (!host) return Fail(std::move(host.error()));
    return host->ID;
  }
  virtual Result<HostInfo> GetCurrentHostInfo(const Context& ctx) = 0;
  virtual Result<Host> GetHostByID(const Context& ctx, HostID host_id) = 0;
  virtual Result<Host> GetHostByMacAddress(const Context& ctx, std::string_view mac) = 0;
  virtual Result<std::vector<HostPendingChange>> ListPendingChanges(const Context& ctx) = 0;
  virtual Result<Host> RegisterOrUpdateCurrentHost(const Context& ctx) = 0;
  // The same, submitted to the cluster whatever was submitted or refused before: once this node
  // signs with the cluster's secret, the writes refused under its own say nothing of the next.
  virtual Result<Host> RegisterCurrentHostAnew(const Context& ctx) {
    return RegisterOrUpdateCurrentHost(ctx);
  }
  virtual Status RejectPendingChange(const Context& ctx, std::string_view change_id) = 0;
  virtual Status RemoveHost(const Context& ctx, HostID host_id) = 0;
};

// Collects this machine's identity (the local host collector in the server).
using CollectFunc = std::function<Result<HostInfo>(const Context&)>;

struct ServiceOptions {
  // This machine's identity; a local host collector of the service's own when empty.
  CollectFunc collect;
  const Clock* clock = nullptr;  // the system clock when null
  // The operator's settings (KELDRA_HOSTNAME names this machine in listings), also handed to
  // the service's own collector; nothing set when empty.
  SettingsSource settings;
  // The network view of the service's own collector; the process-wide one when null.
  platform::hostnet::View* view = nullptr;
  // The cluster layer's submits; local only when null.
  RaftReplicator* raft = nullptr;
  // The static hardware facts of listed hosts; listings go without them when null.
  StaticHardwareSource* statics = nullptr;
  // The peers' node alerts; listings go without them when null.
  NodeAlertSource* alerts = nullptr;
};

class HostService final : public Service {
 public:
  HostService(log::Logger logger, Repository& repo, ServiceOptions options = {});

  Status ApprovePendingChange(const Context& ctx, std::string_view change_id) override;
  Result<std::vector<Host>> GetAllHosts(const Context& ctx) override;
  Result<Host> GetCurrentHost(const Context& ctx) override;
  Result<HostID> CurrentHostID(const Context& ctx) override;
  Result<HostInfo> GetCurrentHostInfo(const Context& ctx) override;
  Result<Host> GetHostByID(const Context& ctx, HostID host_id) override;
  Result<Host> GetHostByMacAddress(const Context& ctx, std::string_view mac) override;
  Result<std::vector<HostPendingChange>> ListPendingChanges(const Context& ctx) override;
  Result<Host> RegisterOrUpdateCurrentHost(const Context& ctx) override;
  Result<Host> RegisterCurrentHostAnew(const Context& ctx) override;
  Status RejectPendingChange(const Context& ctx, std::string_view change_id) override;
  Status RemoveHost(const Context& ctx, HostID host_id) override;

 private:
  bool ClusterOn() const { return raft_ != nullptr && raft_->Enabled(); }
  bool ShouldSubmitUpsert(Clock::TimePoint now, const HostInfo& info);
  void NoteUpsertFailure(Clock::TimePoint at);
  void NoteUpsertSuccess();
  void Enrich(const Context& ctx, Host& host);

  log::Logger logger_;
  Repository& repo_;
  std::unique_ptr<HostCollector> own_collector_;
  CollectFunc collect_;
  const Clock& clock_;
  SettingsSource settings_;
  RaftReplicator* const raft_;
  StaticHardwareSource* const statics_;
  NodeAlertSource* const alerts_;

  std::mutex upsert_mu_;
  std::array<std::uint8_t, 32> last_upsert_hash_{};
  Clock::TimePoint last_upsert_submit_{};
  bool have_upserted_ = false;
  int upsert_failures_ = 0;
  Clock::TimePoint next_upsert_retry_{};
};

// The SHA-256 fingerprint of an identity: its texts and boot time joined with NUL bytes.
std::array<std::uint8_t, 32> HostInfoFingerprint(const HostInfo& info);

}  // namespace keldra::cluster::hosts
