#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/repository.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::connectors::proxmox {

// The cluster layer's host writes that a connector poller makes itself. While it is on, every
// node writes a machine when it applies the command; otherwise the poller writes its own tables.
class HostReplicator {
 public:
  virtual ~HostReplicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitConnectorHostUpsert(const Context& ctx,
                                           const cluster::hosts::ConnectorHostInfo& report) = 0;
  virtual Status SubmitHostDelete(const Context& ctx, std::string_view mac) = 0;
  virtual Status SubmitHostPendingUpsert(const Context& ctx,
                                         const cluster::hosts::HostPendingChange& change) = 0;
  virtual Status SubmitHostPendingDelete(const Context& ctx, std::string_view change_id) = 0;
};

// Where a connector's host rows go and what its own rules are.
struct HostRowsOptions {
  // The connector type: the source of its parked identity changes and the prefix of its log
  // lines.
  std::string_view source;
  // A reported MAC may move: one another row holds is parked as a change, and a row whose MAC
  // did move has its parked change withdrawn.
  bool mac_moves = false;
  // A parked change that vanished (an administrator decided it) is parked again while the report
  // still differs.
  bool repark_vanished = false;
  // A failed read of the row after the write is logged.
  bool log_read_back = false;
};

// How a machine a connector reports becomes a host row and stays one: found again by its
// external id or MAC, its settled identity held back for an administrator, and replicated writes
// throttled.
class HostRows {
 public:
  HostRows(HostRowsOptions opts, const log::Logger& logger, cluster::hosts::Repository& hosts,
           HostReplicator* raft, const std::function<bool()>& caught_up, const Clock& clock);

  // Writes a report and hands back its row; none when the write was skipped or failed (logged).
  std::optional<cluster::hosts::Host> Upsert(const Context& ctx,
                                             cluster::hosts::ConnectorHostInfo report);
  // Removes a row and what hangs on it; this server's own row stays.
  void Remove(const Context& ctx, const cluster::hosts::Host& row);
  // Forgets the throttle and parked-change memory of every row key `keep` refuses.
  void Keep(const std::function<bool(const std::string&)>& keep);

 private:
  struct UpsertState {
    std::array<std::uint8_t, 32> hash{};
    Clock::TimePoint last_submit;
  };

  bool ClusterOn() const;
  std::string Msg(std::string_view what) const;
  Result<std::optional<cluster::hosts::Host>> ResolveExistingRow(
      const Context& ctx, const cluster::hosts::ConnectorHostInfo& report);
  void ReconcilePending(const Context& ctx, const cluster::hosts::Host& row,
                        const std::string& external_id,
                        const std::vector<cluster::hosts::PendingFieldChange>& changes);
  void WithdrawPending(const Context& ctx, const cluster::hosts::Host& row,
                       const std::string& external_id);
  void SubmitPendingDelete(const Context& ctx, const std::string& change_id);
  bool ShouldSubmitHostUpsert(Clock::TimePoint now,
                              const cluster::hosts::ConnectorHostInfo& report);
  void ResetUpsertThrottle(const cluster::hosts::ConnectorHostInfo& report);

  HostRowsOptions opts_;
  const log::Logger& logger_;
  cluster::hosts::Repository& hosts_;
  HostReplicator* raft_;
  const std::function<bool()>& caught_up_;
  const Clock& clock_;

  std::mutex mu_;  // single reads and writes of the two maps, never across a call out
  std::map<std::string, UpsertState> upsert_state_;
  std::map<std::string, std::string> pending_fp_;
};

// The fingerprint of a report for the replicated-write throttle.
std::array<std::uint8_t, 32> ConnectorHostFingerprint(
    const cluster::hosts::ConnectorHostInfo& report);

}  // namespace keldra::connectors::proxmox
